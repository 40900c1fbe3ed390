/*
 * Computes SO4 bispectrum invariants of an atom's neighbourhood, with their derivatives with
 * respect to each neighbour displacement. For each neighbour, so4_u_list builds blocks U_0 …
 * U_twojmax by recursion from two complex numbers derived from the displacement. sum_neighbors
 * adds these blocks, weighted and smoothly cut off, to a self term in total_. After normalize,
 * coupled contracts each triple of blocks with the plan's Clebsch-Gordan table. jacobian and
 * backward repeat that order, then push adjoint blocks Y through fold_half onto half-blocks and
 * dot them with each entry's packed U gradient from entry_gradient, which reads entries_ and
 * entry_u_ recorded by sum_neighbors.
 */
#include "descriptors/pyxtal/so4.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;

// n! from tgamma, tabulated for every n the Clebsch-Gordan sums of accepted degrees reach: the plan is built on
// every call, and tgamma dominated it.
double factorial(int32_t n) {
    // The largest argument is (j1 + j2 + j) / 2 + 1 with every degree at most D =
    // kMaxSo4DoubledDegree, that is 3D/2 + 1; e.g. D = 8 gives 14 entries, indices 0 to 13.
    static const std::vector<double> table = [] {
        std::vector<double> values(3 * kMaxSo4DoubledDegree / 2 + 2);
        for (size_t k = 0; k < values.size(); ++k) values[k] = std::tgamma(k + 1.0);
        return values;
    }();
    // Arguments past the table still work, through tgamma.
    return static_cast<size_t>(n) < table.size() ? table[n] : std::tgamma(n + 1.0);
}

// sqrt(p / q) for 0 <= p, q <= the largest accepted doubled degree, built once: the U recursion needs two
// per element, for every neighbour.
class RatioRoots {
public:
    // Column q = 0 stays 0 and is never read by the U recursion, whose q = j - row is at least (j
    // + 1) / 2 >= 1 since row <= j / 2.
    RatioRoots() : values_(kSize * kSize, 0.0) {
        for (int32_t p = 0; p < kSize; ++p)
            for (int32_t q = 1; q < kSize; ++q) values_[p * kSize + q] = std::sqrt(static_cast<double>(p) / q);
    }
    // No bounds check: p and q must both lie in [0, kMaxSo4DoubledDegree].
    double operator()(int32_t p, int32_t q) const { return values_[p * kSize + q]; }

private:
    static constexpr int32_t kSize = kMaxSo4DoubledDegree + 1;
    std::vector<double> values_;
};

// Block j is a (j + 1) x (j + 1) row-major matrix, e.g. 9 elements for j = 2.
int64_t block_size(int32_t j) { return static_cast<int64_t>(j + 1) * (j + 1); }

// A complex number as (re, im) in one register. x y = x.re y + x.im turned(y) gives the products the scalar
// complex arithmetic gives, bit for bit, two lanes at a time.
using Pair = double __attribute__((vector_size(16)));

// memcpy lets the load read from any double address without needing the vector type's 16-byte
// alignment.
Pair load_pair(const double* p) {
    Pair value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void store_pair(double* p, Pair value) { std::memcpy(p, &value, sizeof value); }

// i times a complex number.
Pair turned(Pair value) { return Pair{-value[1], value[0]}; }

// Inversion symmetry: row `row` of block j, whose element e is block[e * stride], onto row j - row; element by
// element, as the middle row of an even block is mirrored onto itself.
void mirror_row(std::complex<double>* block, int32_t j, int32_t row, int32_t stride) {
    // Element (row, c) goes to (j - row, j - c), conjugated and negated when row + c is odd; e.g.
    // for j = 2, element 1 (row 0, column 1) is written, negated, to element 7. The stride lets
    // the interleaved three-axis gradient array use the same code.
    for (int32_t c = 0; c <= j; ++c) {
        const std::complex<double> mirrored = std::conj(block[(row * (j + 1) + c) * stride]);
        block[((j - row) * (j + 1) + (j - c)) * stride] = (row + c) % 2 ? -mirrored : mirrored;
    }
}

void mirror_lower_half(std::complex<double>* block, int32_t j) {
    // Rows 0 through j/2, the middle included, come from the recursion; every row below the middle
    // is written from them.
    for (int32_t row = 0; 2 * row <= j; ++row) mirror_row(block, j, row, 1);
}

}  // namespace

int32_t so4_twojmax(const PyxtalParameters& params) {
    // The explicit kind takes twojmax directly, with negative values clamped to 0; the other kinds
    // use 2 l_max, e.g. l_max = 3 gives 6.
    return pyxtal_kind(params.kind) == PyxtalKind::So4Explicit ? std::max(params.twojmax, 0) : 2 * params.l_max;
}

std::vector<So4Triple> so4_triples(int32_t twojmax, int32_t diagonal, bool explicit_kind) {
    // Default rule: j1 >= j2 and j running from j1 - j2 in steps of 2 up to min(j1 + j2, twojmax),
    // keeping j >= j1. For twojmax = 2 this gives (0,0,0), (1,0,1), (1,1,2), (2,0,2) and (2,2,2).
    // The step of 2 keeps j1 + j2 + j even; only diagonal 2 of the explicit kind can give odd
    // sums, e.g. (1,1,1).
    std::vector<So4Triple> triples;
    for (int32_t j1 = 0; j1 <= twojmax; ++j1) {
        if (explicit_kind && diagonal == 2) {
            triples.push_back({j1, j1, j1});
            continue;
        }
        for (int32_t j2 = 0; j2 <= j1; ++j2)
            for (int32_t j = j1 - j2; j <= std::min(j1 + j2, twojmax); j += 2) {
                bool keep = j >= j1;
                if (explicit_kind) keep = diagonal == 1 ? j2 == j1 : diagonal == 3 ? j >= j1 : true;
                if (keep) triples.push_back({j1, j2, j});
            }
    }
    return triples;
}

// Degrees and projections are doubled, and m1, m2 index projections from 0 to j1 and j2, so a and
// b are the doubled projections. m indexes a + b within block j. Returns 0 when parity or range
// rules out the coupling. Trace for j1 = j2 = j = 0: a = b = m = 0, one term z = 0 with sum 1,
// delta 1, last root 1, giving 1.
double clebsch_gordan(int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2) {
    const int32_t a = 2 * m1 - j1;
    const int32_t b = 2 * m2 - j2;
    if ((a + b + j) % 2 != 0) return 0.0;
    const int32_t m = (a + b + j) / 2;
    if (m < 0 || m > j) return 0.0;
    const int32_t low = std::max({0, -(j - j2 + a) / 2, -(j - j1 - b) / 2});
    const int32_t high = std::min({(j1 + j2 - j) / 2, (j1 - a) / 2, (j2 + b) / 2});
    double sum = 0.0;
    for (int32_t z = low; z <= high; ++z) {
        const double sign = z % 2 ? -1.0 : 1.0;
        sum += sign / (factorial(z) * factorial((j1 + j2 - j) / 2 - z) * factorial((j1 - a) / 2 - z) *
                       factorial((j2 + b) / 2 - z) * factorial((j - j2 + a) / 2 + z) *
                       factorial((j - j1 - b) / 2 + z));
    }
    const double delta = std::sqrt(factorial((j1 + j2 - j) / 2) * factorial((j1 - j2 + j) / 2) *
                                   factorial((-j1 + j2 + j) / 2) / factorial((j1 + j2 + j) / 2 + 1));
    return sum * delta *
           std::sqrt(factorial((j1 + a) / 2) * factorial((j1 - a) / 2) * factorial((j2 + b) / 2) *
                     factorial((j2 - b) / 2) * factorial(m) * factorial(j - m) * (j + 1.0));
}

void so4_u_list(const double* d, int32_t twojmax, double pair_cutoff, double rfac0, double rmin0,
                std::complex<double>* u) {
    // Odd parity or an out-of-range m was answered above; here the sum is over z, then scaled by
    // the triangle factor and the projection roots.
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A zero displacement gives U_0 = 1 and every other element 0. Within this file sum_neighbors
    // drops r <= 1e-8 before calling, so only other calls can reach this branch.
    if (r <= 1e-14) {
        std::fill(u, u + so4_u_length(twojmax), std::complex<double>(0.0, 0.0));
        u[0] = 1.0;
        return;
    }
    u[0] = 1.0;  // the recursion and the mirroring write every other element
    static const RatioRoots root;
    // theta0 maps r from rmin0 to pair_cutoff onto 0 to rfac0 pi; at r = rmin0, a_bar = 1 and
    // b_bar = 0, so each block's recursion gives the identity.
    const double theta0 = (r - rmin0) * rfac0 * kPi / (pair_cutoff - rmin0);
    const double sine = std::sin(theta0) / r;
    const Pair a_bar = {std::cos(theta0), d[2] * sine};
    const Pair b_bar = {d[1] * sine, d[0] * sine};
    // Trace for block 1 from U_0 = 1: row 0 gets a_bar then -b_bar, and mirroring sets row 1 to
    // conj(b_bar), conj(a_bar).
    for (int32_t j = 1; j <= twojmax; ++j) {
        double* block = reinterpret_cast<double*>(u + so4_block_offset(j));
        const double* previous = reinterpret_cast<const double*>(u + so4_block_offset(j - 1));
        for (int32_t row = 0; 2 * row <= j; ++row) {
            double* out = block + 2 * row * (j + 1);
            const double* in = previous + 2 * row * j;
            // Column 0 receives only a rise term, so it must be zeroed. Each later column is first
            // set by the previous column's fall store.
            out[0] = out[1] = 0.0;
            for (int32_t c = 0; c < j; ++c) {
                const Pair value = load_pair(in + 2 * c), turned_value = turned(value);
                const Pair rise = root(j - c, j - row) * a_bar, fall = -root(c + 1, j - row) * b_bar;
                // The fall store overwrites column c + 1, and the next iteration adds its rise to
                // that column, so c must run upward.
                store_pair(out + 2 * c, load_pair(out + 2 * c) + (rise[0] * value + rise[1] * turned_value));
                store_pair(out + 2 * c + 2, fall[0] * value + fall[1] * turned_value);
            }
        }
        mirror_lower_half(u + so4_block_offset(j), j);
    }
}

// Needs u from so4_u_list for the same displacement and parameters. du is laid out [element][axis]
// as complex values, three per element; block 0 is constant, so its gradient is zero.
void so4_u_gradient(const double* d, int32_t twojmax, double pair_cutoff, double rfac0, double rmin0,
                    const std::complex<double>* u, std::complex<double>* du) {
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (r <= 1e-14) {
        std::fill(du, du + 3 * so4_u_length(twojmax), std::complex<double>(0.0, 0.0));
        return;
    }
    std::fill(du, du + 3, std::complex<double>(0.0, 0.0));
    static const RatioRoots root;
    const double theta_slope = rfac0 * kPi / (pair_cutoff - rmin0);
    const double theta0 = (r - rmin0) * rfac0 * kPi / (pair_cutoff - rmin0);
    const double sine = std::sin(theta0) / r;
    // Derivative of sin(theta0)/r: (cos(theta0) theta' r - sin(theta0)) / r^2, written with sine =
    // sin(theta0)/r.
    const double sine_slope = (std::cos(theta0) * theta_slope - sine) / r;  // d(sin(theta0) / r)/dr
    const double ar = std::cos(theta0), ai = d[2] * sine, br = d[1] * sine, bi = d[0] * sine;
    // d a_bar / d d_axis and d b_bar / d d_axis, real and imaginary parts.
    double da_r[3], da_i[3], db_r[3], db_i[3];
    for (int axis = 0; axis < 3; ++axis) {
        const double unit = d[axis] / r;
        // Chain rule through r (unit = d r / d d_axis), plus the explicit factor d_axis in
        // a_bar.im or b_bar where that component appears.
        da_r[axis] = -std::sin(theta0) * theta_slope * unit;
        da_i[axis] = d[2] * sine_slope * unit + (axis == 2 ? sine : 0.0);
        db_r[axis] = d[1] * sine_slope * unit + (axis == 1 ? sine : 0.0);
        db_i[axis] = d[0] * sine_slope * unit + (axis == 0 ? sine : 0.0);
    }
    // The recursion of so4_u_list differentiated term by term for the three axes at once, in real
    // arithmetic. Row (j + 1) / 2 of block j + 1 reads row (j + 1) / 2 of block j: below the middle of an odd j,
    // the only mirrored row needed.
    for (int32_t j = 1; j <= twojmax; ++j) {
        double* block = reinterpret_cast<double*>(du + 3 * so4_block_offset(j));
        const double* previous = reinterpret_cast<const double*>(du + 3 * so4_block_offset(j - 1));
        const std::complex<double>* previous_u = u + so4_block_offset(j - 1);
        for (int32_t row = 0; 2 * row <= j; ++row) {
            double* out = block + 6 * row * (j + 1);
            const double* in = previous + 6 * row * j;
            const std::complex<double>* in_u = previous_u + row * j;
            for (int k = 0; k < 6; ++k) out[k] = 0.0;
            for (int32_t c = 0; c < j; ++c) {
                const Pair value = load_pair(reinterpret_cast<const double*>(in_u + c)), turned_value = turned(value);
                // Product rule on rise a_bar U and fall b_bar U, with rise and fall constant.
                const double rise = root(j - c, j - row), fall = -root(c + 1, j - row);
                const double* g = in + 6 * c;
                double* here = out + 6 * c;
                double* next = here + 6;
                for (int axis = 0; axis < 3; ++axis) {
                    const Pair gradient = load_pair(g + 2 * axis), turned_gradient = turned(gradient);
                    store_pair(here + 2 * axis,
                               load_pair(here + 2 * axis) + rise * (da_r[axis] * value + da_i[axis] * turned_value +
                                                                    ar * gradient + ai * turned_gradient));
                    store_pair(next + 2 * axis, fall * (db_r[axis] * value + db_i[axis] * turned_value +
                                                        br * gradient + bi * turned_gradient));
                }
            }
        }
        if (j % 2 && j < twojmax)
            for (int axis = 0; axis < 3; ++axis) mirror_row(du + 3 * so4_block_offset(j) + axis, j, j / 2, 3);
    }
}

// Stores, for each triple, a (j1 + 1) x (j2 + 1) table of coefficients at coupling_offset; a
// triple with odd j1 + j2 + j gets -1 and no table, and coupled then gives it 0.
So4Plan make_so4_plan(const PyxtalParameters& params) {
    So4Plan plan;
    plan.twojmax = so4_twojmax(params);
    plan.triples = so4_triples(plan.twojmax, params.diagonal, pyxtal_kind(params.kind) == PyxtalKind::So4Explicit);
    for (const So4Triple& t : plan.triples) {
        if ((t.j1 + t.j2 + t.j) % 2 != 0) {
            plan.coupling_offset.push_back(-1);
            continue;
        }
        plan.coupling_offset.push_back(static_cast<int64_t>(plan.coupling.size()));
        for (int32_t m1 = 0; m1 <= t.j1; ++m1)
            for (int32_t m2 = 0; m2 <= t.j2; ++m2) plan.coupling.push_back(clebsch_gordan(t.j1, t.j2, t.j, m1, m2));
    }
    return plan;
}

So4Workspace::So4Workspace(const PyxtalParameters& params, const So4Plan& plan)
    : params_(params),
      plan_(plan),
      kind_(pyxtal_kind(params.kind)),
      total_(so4_u_length(plan.twojmax)),
      neighbor_(so4_u_length(plan.twojmax)),
      half_offsets_(static_cast<size_t>(plan.twojmax) + 2, 0) {
    // Prefix sums of half_size, so the packed half of block j starts at half_offsets_[j]; e.g.
    // twojmax = 2 gives halves 1, 2, 5 and offsets 0, 1, 3, 8.
    for (int32_t j = 0; j <= plan.twojmax; ++j) half_offsets_[j + 1] = half_offsets_[j] + (block_size(j) + 1) / 2;
}

void So4Workspace::compute_atom(const StructureBatch& batch, const NeighborList& list, int64_t local, int64_t atom,
                                double* row, const ComputeControl* control) {
    // sum_neighbors then normalize, in that order, must come before any coupled call, since
    // coupled reads total_.
    sum_neighbors(batch, list, local, atom, control);
    normalize();
    for (size_t t = 0; t < plan_.triples.size(); ++t) row[t] = invariant(t);
}

// The same factor scales total_ in normalize and the adjoints in fold_half, so derivatives refer
// to the unscaled U of each neighbour.
double So4Workspace::block_scale(int32_t j) const { return params_.normalize_u ? 4.0 * kPi / std::sqrt(j + 1.0) : 1.0; }

// Scales total_ in place, so it must run exactly once after each sum_neighbors.
void So4Workspace::normalize() {
    if (!params_.normalize_u) return;
    for (int32_t j = 0; j <= plan_.twojmax; ++j) {
        const double scale = block_scale(j);
        std::complex<double>* block = total_.data() + so4_block_offset(j);
        for (int32_t e = 0; e < (j + 1) * (j + 1); ++e) block[e] *= scale;
    }
}

void So4Workspace::sum_neighbors(const StructureBatch& batch, const NeighborList& list, int64_t local, int64_t atom,
                                 const ComputeControl* control, std::vector<Entry>* entries) {
    const int32_t twojmax = plan_.twojmax;
    const bool element_weighted = kind_ == PyxtalKind::So4ElementWeighted;
    const bool radii = !params_.neighbor_radii.empty();
    const bool weights = !params_.neighbor_weights.empty();
    // The centre's own term: element (r, r) of block j is at r (j + 2), e.g. indices 0 and 3 for j
    // = 1. These are the diagonal elements U takes at theta0 = 0.
    const double self_weight = element_weighted ? batch.numbers[atom] : 1.0;
    std::fill(total_.begin(), total_.end(), std::complex<double>(0.0, 0.0));
    for (int32_t j = 0; j <= twojmax; ++j)
        for (int32_t r = 0; r <= j; ++r) total_[so4_block_offset(j) + r * (j + 2)] = self_weight;

    const int64_t length = so4_u_length(twojmax);
    for (int64_t e = list.begin(local); e < list.end(local); ++e) {
        // Cancellation is polled once every kNeighborsBetweenPolls entries, counted from the row
        // start.
        if ((e - list.begin(local)) % kNeighborsBetweenPolls == 0) throw_if_cancelled(control);
        if (list.is_centre_itself(atom, e)) continue;
        const int32_t neighbor = list.neighbors[e];
        const double r = std::sqrt(std::max(list.squared_distances[e], 0.0));
        if (r <= 1e-8) continue;
        // With per-element radii the cutoff depends on the pair, e.g. radii 1.0 and 1.5 with
        // rcutfac 0.5 give 1.25.
        const double pair_cutoff = radii ? (params_.neighbor_radii[neighbor] + params_.neighbor_radii[atom]) *
                                               params_.rcutfac
                                         : params_.cutoff;
        if (r > pair_cutoff) continue;
        const double angle = (r - params_.rmin0) * kPi / (pair_cutoff - params_.rmin0);
        // Switch equal to 1 up to rmin0 that falls smoothly to 0 at pair_cutoff; halfway between
        // them the angle is pi/2 and the value is 0.5.
        const double smooth = r <= params_.rmin0 ? 1.0 : 0.5 * (std::cos(angle) + 1.0);
        // Precedence: atomic number for the element-weighted kind, else the neighbour's entry in
        // neighbor_weights, else weight_scale.
        const double neighbor_weight = element_weighted ? batch.numbers[neighbor]
                                       : weights        ? params_.neighbor_weights[neighbor]
                                                        : params_.weight_scale;
        so4_u_list(list.vectors.data() + 3 * e, twojmax, pair_cutoff, params_.rfac0, params_.rmin0, neighbor_.data());
        const double scale = neighbor_weight * smooth;
        for (int64_t k = 0; k < length; ++k) total_[k] += scale * neighbor_[k];
        if (entries) {
            // d(scale)/dr, the weight times the switch's slope; it is 0 inside rmin0.
            const double smooth_slope =
                r <= params_.rmin0 ? 0.0 : -0.5 * kPi / (pair_cutoff - params_.rmin0) * std::sin(angle);
            // Kept entries record their position relative to the row start. The neighbour's full U
            // is appended in the same order, so entry_gradient can reuse it. Both vectors grow, so
            // callers clear them first.
            entries->push_back({e - list.begin(local), pair_cutoff, scale, neighbor_weight * smooth_slope});
            entry_u_.insert(entry_u_.end(), neighbor_.begin(), neighbor_.end());
        }
    }
}

// With kAdjoint, adds into y1, y2 and yj, which callers must zero first. weight scales only those
// adjoint contributions, never the returned value.
template <bool kAdjoint>
double So4Workspace::coupled(size_t t, double weight, std::complex<double>* y1, std::complex<double>* y2,
                             std::complex<double>* yj) const {
    const int64_t offset = plan_.coupling_offset[t];
    // Odd triples return 0 and leave the Y blocks untouched.
    if (offset < 0) return 0.0;
    const So4Triple& triple = plan_.triples[t];
    const int32_t j1 = triple.j1, j2 = triple.j2, j = triple.j;
    const double* cg = plan_.coupling.data() + offset;
    auto coupling = [&](int32_t m1, int32_t m2) { return cg[m1 * (j2 + 1) + m2]; };
    // Pairs rather than std::complex, whose products check for NaNs on every call. The Y blocks may alias.
    const double* u1 = reinterpret_cast<const double*>(total_.data() + so4_block_offset(j1));
    const double* u2 = reinterpret_cast<const double*>(total_.data() + so4_block_offset(j2));
    const double* uj = reinterpret_cast<const double*>(total_.data() + so4_block_offset(j));
    double* adjoint1 = reinterpret_cast<double*>(y1);
    double* adjoint2 = reinterpret_cast<double*>(y2);
    double* adjoint_j = reinterpret_cast<double*>(yj);

    // B = 2 sum c_vw Re(U_j[v][w] conj(Z[v][w])), Z = sum C C U_j1 U_j2, over the rows of Z above the middle and
    // the middle row of an even j up to its centre, where c_vw = 1/2 (c = 1 elsewhere). Y_j gets 2 c Z, and
    // through Z, Y_j1 gets 2 c C C U_j conj(U_j2) and Y_j2 2 c C C U_j conj(U_j1).
    double sum = 0.0;
    for (int32_t v = 0; 2 * v <= j; ++v) {
        // Rows a1 + h of U_j1 and a2max - h of U_j2 sum to v + (j1 + j2 - j) / 2. The bounds keep
        // both rows inside their blocks. For (1,1,2), v = 0 pairs only (0,0), and v = 1 pairs
        // (0,1) and (1,0).
        const int32_t a1 = std::max(0, (2 * v + j1 - j - j2) / 2);
        const int32_t a2max = ((v - a1) * 2 + j1 + j2 - j) / 2;
        const int32_t na = std::min((j1 + j2 + 2 * v - j) / 2, j1) - a1 + 1;
        // Only the half that half_size counts: full rows above the middle, and the middle row of
        // an even block up to its centre.
        const int32_t last_column = 2 * v == j ? v : j;
        for (int32_t w = 0; w <= last_column; ++w) {
            const int64_t vw = 2 * (static_cast<int64_t>(v) * (j + 1) + w);
            // The final doubling counts each element and its mirror image. The centre of an even
            // block is its own image, so it takes 1/2.
            const double centre = 2 * v == j && w == v ? 0.5 : 1.0;
            const double factor = 2.0 * weight * centre;
            const double outer_r = factor * uj[vw], outer_i = factor * uj[vw + 1];
            const int32_t b1 = std::max(0, (2 * w + j1 - j - j2) / 2);
            const int32_t b2max = ((w - b1) * 2 + j1 + j2 - j) / 2;
            const int32_t nb = std::min((j1 + j2 + 2 * w - j) / 2, j1) - b1 + 1;
            Pair z = {0.0, 0.0};
            for (int32_t h = 0; h < na; ++h) {
                const double outer_coupling = coupling(a1 + h, a2max - h);
                const Pair scaled = {outer_coupling * outer_r, outer_coupling * outer_i};
                const Pair turned_scaled = {scaled[1], -scaled[0]};
                const int64_t first1 = 2 * (static_cast<int64_t>(a1 + h) * (j1 + 1) + b1);
                const int64_t first2 = 2 * (static_cast<int64_t>(a2max - h) * (j2 + 1) + b2max);
                const double* row1 = u1 + first1;
                const double* row2 = u2 + first2;
                Pair inner = {0.0, 0.0};
                for (int32_t k = 0; k < nb; ++k) {
                    const double c = coupling(b1 + k, b2max - k);
                    // Columns of U_j2 are walked backward from b2max as those of U_j1 go forward
                    // from b1, so the two column indices keep a constant sum, just as the rows do.
                    const Pair value1 = load_pair(row1 + 2 * k), value2 = load_pair(row2 - 2 * k);
                    inner += c * (value1[0] * value2 + value1[1] * turned(value2));
                    if constexpr (kAdjoint) {
                        // c C U_j conj(U_j2) into Y_j1 and c C U_j conj(U_j1) into Y_j2.
                        const Pair t = c * scaled, turned_t = c * turned_scaled;
                        double* y1_here = adjoint1 + first1 + 2 * k;
                        double* y2_here = adjoint2 + first2 - 2 * k;
                        store_pair(y1_here, load_pair(y1_here) + (value2[0] * t + value2[1] * turned_t));
                        store_pair(y2_here, load_pair(y2_here) + (value1[0] * t + value1[1] * turned_t));
                    }
                }
                z += outer_coupling * inner;
            }
            const double zr = z[0], zi = z[1];
            if constexpr (kAdjoint) {
                adjoint_j[vw] += factor * zr;
                adjoint_j[vw + 1] += factor * zi;
            }
            // The returned value uses centre, not factor, so it never depends on weight.
            sum += centre * (uj[vw] * zr + uj[vw + 1] * zi);
        }
    }
    return 2.0 * sum;
}

// With no adjoints, weight and the Y pointers are never used.
double So4Workspace::invariant(size_t t) const { return coupled<false>(t, 0.0, nullptr, nullptr, nullptr); }

namespace {

// The rows above the middle of block j and the middle row up to its centre: the first half_size(j)
// elements in storage order. The mirroring fixes the others, so derivatives need only these.
int64_t half_size(int32_t j) { return (block_size(j) + 1) / 2; }

// With g[mirror(k)] = s conj(g[k]), Re(conj(y[k]) g[k]) + Re(conj(y[mirror(k)]) g[mirror(k)]) =
// Re(conj(y[k] + s conj(y[mirror(k)])) g[k]): writes those folded y, times `scale`, for the half of block j.
void fold_half(const std::complex<double>* y, int32_t j, double scale, std::complex<double>* out) {
    for (int32_t row = 0; 2 * row <= j; ++row) {
        const int32_t last_column = 2 * row == j ? row : j;
        for (int32_t column = 0; column <= last_column; ++column) {
            const int32_t k = row * (j + 1) + column;
            std::complex<double> folded = y[k];
            if (column != last_column || 2 * row != j) {
                const std::complex<double> mirrored = std::conj(y[(j - row) * (j + 1) + (j - column)]);
                folded += (row + column) % 2 ? -mirrored : mirrored;
            }
            out[k] = scale * folded;
        }
    }
}

// sums[axis] += Re sum_k conj(y[k]) g[k][axis] over n elements, g interleaved [element][axis][re, im]. Real and
// imaginary parts, and even and odd elements, in separate sums: twelve independent chains of additions.
void add_axis_dots(const std::complex<double>* y, const double* g, int64_t n, double* sums) {
    double even[6] = {}, odd[6] = {};
    const double* values = reinterpret_cast<const double*>(y);
    int64_t k = 0;
    for (; k + 1 < n; k += 2) {
        const double* e = g + 6 * k;
        for (int i = 0; i < 6; ++i) {
            even[i] += values[2 * k + i % 2] * e[i];
            odd[i] += values[2 * k + 2 + i % 2] * e[6 + i];
        }
    }
    if (k < n)
        for (int i = 0; i < 6; ++i) even[i] += values[2 * k + i % 2] * g[6 * k + i];
    for (int axis = 0; axis < 3; ++axis)
        sums[axis] += (even[2 * axis] + even[2 * axis + 1]) + (odd[2 * axis] + odd[2 * axis + 1]);
}

}  // namespace

// Derivative of the entry's term scale * U with respect to its displacement, packed over the half
// of every block at 6 half_offsets_[j]. Needs entries_ and entry_u_ from the sum_neighbors of the
// same centre.
void So4Workspace::entry_gradient(const NeighborList& list, int64_t first, size_t ordinal) {
    const Entry& entry = entries_[ordinal];
    const int32_t twojmax = plan_.twojmax;
    const int64_t length = so4_u_length(twojmax);
    const double* d = list.vectors.data() + 3 * (first + entry.index);
    const std::complex<double>* u = entry_u_.data() + ordinal * length;
    neighbor_gradient_.resize(3 * static_cast<size_t>(length));
    entry_gradient_.resize(6 * static_cast<size_t>(half_offsets_[twojmax + 1]));
    so4_u_gradient(d, twojmax, entry.pair_cutoff, params_.rfac0, params_.rmin0, u, neighbor_gradient_.data());
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double along[3];
    // d scale / d d_axis = d scale / dr times d_axis / r.
    for (int axis = 0; axis < 3; ++axis) along[axis] = entry.scale_slope * d[axis] / r;
    double* out = entry_gradient_.data();
    for (int32_t j = 0; j <= twojmax; ++j)
        for (int64_t k = 0; k < half_size(j); ++k) {
            const int64_t element = so4_block_offset(j) + k;
            for (int axis = 0; axis < 3; ++axis) {
                const std::complex<double> value =
                    entry.scale * neighbor_gradient_[3 * element + axis] + along[axis] * u[element];
                *out++ = value.real();
                *out++ = value.imag();
            }
        }
}

// Each triple with a coupling gets one segment per distinct degree among j1, j2 and j, each a
// slice of triple_adjoints_ with half_size elements. Odd triples get no segment, so their
// derivative columns come out 0. E.g. (1,1,2) takes 2 + 5 elements. The segments depend only on
// the plan, so they are built once.
void So4Workspace::plan_triple_adjoints() {
    segment_begin_.push_back(0);
    int64_t size = 0;
    for (size_t t = 0; t < plan_.triples.size(); ++t) {
        const So4Triple& triple = plan_.triples[t];
        const int32_t degrees[3] = {triple.j1, triple.j2, triple.j};
        for (int b = 0; b < 3 && plan_.coupling_offset[t] >= 0; ++b) {
            // A degree already listed for this triple shares its segment.
            if (std::find(degrees, degrees + b, degrees[b]) != degrees + b) continue;
            segments_.push_back({degrees[b], size});
            size += half_size(degrees[b]);
        }
        segment_begin_.push_back(segments_.size());
    }
    triple_adjoints_.resize(static_cast<size_t>(size));
}

void So4Workspace::jacobian(const StructureBatch& batch, const GradientCentre& centre, double* row,
                            double* pair_derivatives) {
    entries_.clear();
    entry_u_.clear();
    sum_neighbors(batch, centre.list, centre.row, centre.atom, nullptr, &entries_);
    normalize();
    const size_t features = plan_.triples.size();
    if (segment_begin_.empty()) plan_triple_adjoints();
    // Each triple's Y on whole blocks, one per distinct degree, folded onto the halves: the blocks a triple
    // repeats are contracted once.
    const int64_t largest = block_size(plan_.twojmax);
    // Three slots of the largest block size, at most one per distinct degree; smaller blocks use
    // the start of a slot.
    block_adjoint_.resize(3 * static_cast<size_t>(largest));
    for (size_t t = 0; t < features; ++t) {
        const So4Triple& triple = plan_.triples[t];
        const Segment* segments = segments_.data() + segment_begin_[t];
        const size_t count = segment_begin_[t + 1] - segment_begin_[t];
        std::complex<double>* blocks = block_adjoint_.data();
        for (size_t s = 0; s < count; ++s)
            std::fill(blocks + s * largest, blocks + s * largest + block_size(segments[s].j), 0.0);
        // A triple that repeats a degree passes the same slot twice, so coupled's Y pointers alias
        // there.
        auto block_of = [&](int32_t j) {
            size_t s = 0;
            while (s + 1 < count && segments[s].j != j) ++s;
            return blocks + s * largest;
        };
        // coupled accumulates its sum identically whatever kAdjoint is, so row[t] matches
        // compute_atom.
        row[t] = coupled<true>(t, 1.0, block_of(triple.j1), block_of(triple.j2), block_of(triple.j));
        for (size_t s = 0; s < count; ++s)
            fold_half(blocks + s * largest, segments[s].j, block_scale(segments[s].j),
                      triple_adjoints_.data() + segments[s].offset);
    }
    for (size_t ordinal = 0; ordinal < entries_.size(); ++ordinal) {
        const Entry& entry = entries_[ordinal];
        entry_gradient(centre.list, centre.list.begin(centre.row), ordinal);
        // pair_derivatives is [entry][axis][feature], indexed by position in the centre's list;
        // entries dropped by sum_neighbors are not written here.
        double* out = pair_derivatives + entry.index * 3 * static_cast<int64_t>(features);
        for (size_t t = 0; t < features; ++t) {
            double sums[3] = {0.0, 0.0, 0.0};
            for (size_t s = segment_begin_[t]; s < segment_begin_[t + 1]; ++s) {
                const Segment& segment = segments_[s];
                add_axis_dots(triple_adjoints_.data() + segment.offset,
                              entry_gradient_.data() + 6 * half_offsets_[segment.j], half_size(segment.j), sums);
            }
            for (int axis = 0; axis < 3; ++axis) out[axis * features + t] = sums[axis];
        }
    }
}

// Adds into three values per kept entry, so pair_gradients must start at the caller's intended
// values.
void So4Workspace::backward(const StructureBatch& batch, const GradientCentre& centre, const double* dl_dx,
                            double* pair_gradients) {
    entries_.clear();
    entry_u_.clear();
    sum_neighbors(batch, centre.list, centre.row, centre.atom, nullptr, &entries_);
    normalize();
    // dL/dU over the whole U array first, folded onto the halves; every entry then needs one pass over it.
    const int32_t twojmax = plan_.twojmax;
    // One adjoint over the whole U array gathers every triple, weighted by its dL/d row.
    block_adjoint_.assign(static_cast<size_t>(so4_u_length(twojmax)), std::complex<double>(0.0, 0.0));
    for (size_t t = 0; t < plan_.triples.size(); ++t) {
        // A zero gradient adds nothing to the adjoint, and odd triples have none, so both are
        // skipped.
        if (plan_.coupling_offset[t] < 0 || dl_dx[t] == 0.0) continue;
        const So4Triple& triple = plan_.triples[t];
        std::complex<double>* u = block_adjoint_.data();
        coupled<true>(t, dl_dx[t], u + so4_block_offset(triple.j1), u + so4_block_offset(triple.j2),
                      u + so4_block_offset(triple.j));
    }
    adjoint_.resize(static_cast<size_t>(half_offsets_[twojmax + 1]));
    for (int32_t j = 0; j <= twojmax; ++j)
        fold_half(block_adjoint_.data() + so4_block_offset(j), j, block_scale(j), adjoint_.data() + half_offsets_[j]);
    for (size_t ordinal = 0; ordinal < entries_.size(); ++ordinal) {
        entry_gradient(centre.list, centre.list.begin(centre.row), ordinal);
        add_axis_dots(adjoint_.data(), entry_gradient_.data(), static_cast<int64_t>(adjoint_.size()),
                      pair_gradients + 3 * entries_[ordinal].index);
    }
}

}  // namespace korvex
