/*
 * Computes one centre's NEP descriptor row from its neighbour-list row, plus either the full
 * Jacobian of that row with respect to each neighbour vector or its product with an incoming row
 * gradient. expand_centre is the shared forward pass: it adds each pair's radial descriptors and
 * accumulates harmonic sums over the angular neighbours, block by block. It then rescales the sums
 * into NEP's normalisation and evaluates every block listed in NepKernel::blocks. The derivative
 * paths run it with slopes, which keeps every angular neighbour in scratch, then push the block
 * gradients back through harmonics and radial parts. fit_scratch sizes the NepScratch, which is
 * reused across centres.
 */
#include "descriptors/nep/kernel.hpp"

#include <algorithm>
#include <cmath>

#include "math/direction_gradient.hpp"
#include "math/polynomials.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;

// b_0 = f_c and b_k = (T_k(x) + 1) f_c / 2 with x = 2 (r / rc - 1)^2 - 1: one cosine per call.
void radial_basis(double r, double rc, int basis_size, double* b) {
    // fc falls from 1 at r = 0 to 0 at r = rc, so every b_k vanishes at the cutoff; at r = 0, x =
    // 1. E.g. r = rc / 2: fc = 0.5, t = -0.5, x = -0.5, and b_1 = (-0.5 + 1) * 0.5 * 0.5 = 0.125.
    const double fc = 0.5 * std::cos(kPi * r / rc) + 0.5;
    const double t = r / rc - 1.0;
    // Requests basis_size + 1 Chebyshev values T_0 ... T_basis_size; slot 0 is then replaced by
    // fc.
    chebyshev_first_kind(basis_size + 1, 2.0 * t * t - 1.0, b, nullptr);
    b[0] = fc;
    for (int k = 1; k <= basis_size; ++k) b[k] = (b[k] + 1.0) * 0.5 * fc;
}

// The same values, bit for bit, and their derivatives d/dr in `slopes`.
void radial_basis_with_slopes(double r, double rc, int basis_size, double* b, double* slopes) {
    const double angle = kPi * r / rc;
    const double fc = 0.5 * std::cos(angle) + 0.5;
    // Chain-rule pieces: d fc / dr, and dx/dr = 4 t / rc, from x = 2 t^2 - 1 with dt/dr = 1 / rc.
    const double fc_slope = -0.5 * kPi / rc * std::sin(angle);
    const double t = r / rc - 1.0;
    const double x_slope = 4.0 * t / rc;
    chebyshev_first_kind(basis_size + 1, 2.0 * t * t - 1.0, b, slopes);
    b[0] = fc;
    slopes[0] = fc_slope;
    for (int k = 1; k <= basis_size; ++k) {
        const double chebyshev = b[k] + 1.0;
        b[k] = chebyshev * 0.5 * fc;
        // Product rule on (T_k + 1) fc / 2; slopes[k] is read as d T_k / dx, turned into d/dr by
        // x_slope, then overwritten.
        slopes[k] = 0.5 * (slopes[k] * x_slope * fc + chebyshev * fc_slope);
    }
}

double dot(const double* a, const double* b, int64_t count) {
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

// sums[k] += sum_j g[j] rows[k][j] for k in [first, last), continuing each running sum: blocks of neighbours
// then add their terms in neighbour order, as one call over all of them would. Four sums at a time keep the
// pipeline full.
void add_harmonic_sums(const double* g, const double* rows, int64_t stride, int64_t count, int64_t first,
                       int64_t last, double* sums) {
    int64_t k = first;
    // The four running sums stay local across the neighbour loop and are stored once. Each sum
    // adds neighbours in index order after its old value, so a row split into blocks rounds
    // exactly as a single pass would.
    for (; k + 4 <= last; k += 4) {
        const double* y0 = rows + k * stride;
        const double* y1 = y0 + stride;
        const double* y2 = y1 + stride;
        const double* y3 = y2 + stride;
        double s0 = sums[k], s1 = sums[k + 1], s2 = sums[k + 2], s3 = sums[k + 3];
        for (int64_t j = 0; j < count; ++j) {
            s0 += g[j] * y0[j];
            s1 += g[j] * y1[j];
            s2 += g[j] * y2[j];
            s3 += g[j] * y3[j];
        }
        sums[k] = s0;
        sums[k + 1] = s1;
        sums[k + 2] = s2;
        sums[k + 3] = s3;
    }
    // The one to three sums left when last - first is not a multiple of four.
    for (; k < last; ++k) {
        const double* y = rows + k * stride;
        double sum = sums[k];
        for (int64_t j = 0; j < count; ++j) sum += g[j] * y[j];
        sums[k] = sum;
    }
}

template <class T>
void grow(std::vector<T>& storage, size_t size) {
    // Only enlarges and keeps existing contents, so buffers shared by the value and derivative
    // paths never shrink.
    if (storage.size() < size) storage.resize(size);
}

// Values take a crowded centre's angular neighbours a block at a time, so their scratch stays bounded;
// derivatives revisit every neighbour after the sums and keep them all.
constexpr int64_t kNeighborBlock = 4096;

void fit_scratch(const NepKernel& kernel, NepScratch& scratch, int64_t entries, bool derivatives) {
    const NepModel& model = kernel.model;
    const size_t descriptors = static_cast<size_t>(model.n_max_angular) + 1;
    const size_t harmonic_count = kernel.angular.harmonics.scale.size();
    // values holds dim entries once set up, so a size mismatch marks a first call or a model of
    // another dimension. basis serves both the radial and the angular expansion, so it is sized
    // for the larger.
    if (scratch.values.size() != static_cast<size_t>(model.dim)) {
        const size_t basis = static_cast<size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1;
        scratch.basis.assign(basis, 0.0);
        scratch.basis_slopes.assign(basis, 0.0);
        scratch.pair_slopes.assign(static_cast<size_t>(model.n_max_radial) + 1, 0.0);
        scratch.values.assign(static_cast<size_t>(model.dim), 0.0);
        scratch.sums.assign(descriptors * static_cast<size_t>(kernel.angular.sum_count), 0.0);
        scratch.sum_gradients.assign(scratch.sums.size(), 0.0);
    }
    // A value-only call needs room for one block only; derivative calls need every entry of the
    // row, since all angular neighbours are kept.
    if (!derivatives) entries = std::min(entries, kNeighborBlock);
    if (entries > scratch.capacity) {
        // Growth at least doubles, so rows of slowly rising length reallocate rarely. ones is the
        // all-ones array passed to the harmonic routines after x, y and z.
        const int64_t capacity = std::max(entries, 2 * scratch.capacity);
        const auto size = static_cast<size_t>(capacity);
        scratch.x.resize(size);
        scratch.y.resize(size);
        scratch.z.resize(size);
        scratch.ones.assign(size, 1.0);
        scratch.radial_parts.resize(descriptors * size);
        scratch.harmonics.resize(harmonic_count * size);
        scratch.capacity = capacity;
    }
    if (!derivatives) return;
    const auto size = static_cast<size_t>(scratch.capacity);
    // Derivative buffers follow the current capacity through grow, even when an earlier value-only
    // call set that capacity. harmonic_gradients holds one block of harmonic_count rows per axis.
    grow(scratch.radial_slopes, descriptors * size);
    grow(scratch.distances, size);
    grow(scratch.entries, size);
    grow(scratch.harmonic_gradients, 3 * harmonic_count * size);
    grow(scratch.along, size);
    grow(scratch.across, 3 * size);
}

// The unscaled row of a centre into scratch.values, keeping what the derivatives need of every angular
// neighbour when kSlopes; on_radial(k, slopes, unit) for every neighbour within its radial cutoff then, with
// k its entry counted from the row's first and slopes[n] = d radial[n] / dr. Returns the angular neighbours
// (with kSlopes; without, those of the last block).
template <bool kSlopes, class OnRadial>
int64_t expand_centre(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                      const int32_t* atom_types, NepScratch& scratch, OnRadial&& on_radial) {
    const NepModel& model = kernel.model;
    const NepAngularTables& angular = kernel.angular;
    // capacity is read only after fit_scratch, which may have grown it.
    const int64_t begin = list.begin(row), end = list.end(row);
    fit_scratch(kernel, scratch, end - begin, kSlopes);

    const int64_t radial_count = int64_t{model.n_max_radial} + 1;
    const int64_t angular_count = int64_t{model.n_max_angular} + 1;
    const int64_t radial_basis_count = int64_t{model.basis_size_radial} + 1;
    const int64_t angular_basis_count = int64_t{model.basis_size_angular} + 1;
    const int64_t capacity = scratch.capacity;
    double* basis = scratch.basis.data();
    double* basis_slopes = scratch.basis_slopes.data();
    double* values = scratch.values.data();
    double* radial_parts = scratch.radial_parts.data();
    // Only the radial columns need zeroing; every angular column is overwritten at the end.
    std::fill(values, values + radial_count, 0.0);

    // S[n] = sum_j g_n(j) Y(j), a small product of the radial parts and the harmonics of a block of angular
    // neighbours, added to the running sums; NEP's scale once they are complete.
    const int64_t harmonic_count = static_cast<int64_t>(angular.nep_scale.size());
    double* sums = scratch.sums.data();
    std::fill(scratch.sums.begin(), scratch.sums.end(), 0.0);
    // Turns the first `neighbors` unit vectors into harmonic rows (with direction gradients when
    // kSlopes) and adds g_n times them into the sums of each n. Harmonic 0 is skipped (first = 1):
    // its scale is 0 and no block reads it.
    auto add_block = [&](int64_t neighbors) {
        if (neighbors == 0) return;
        if constexpr (kSlopes)
            solid_harmonic_gradient_rows(angular.harmonics, scratch.x.data(), scratch.y.data(), scratch.z.data(),
                                         scratch.ones.data(), neighbors, scratch.harmonics.data(),
                                         scratch.harmonic_gradients.data(), capacity);
        else
            solid_harmonic_rows(angular.harmonics, scratch.x.data(), scratch.y.data(), scratch.z.data(),
                                scratch.ones.data(), neighbors, scratch.harmonics.data(), capacity);
        for (int64_t n = 0; n < angular_count; ++n)
            add_harmonic_sums(radial_parts + n * capacity, scratch.harmonics.data(), capacity, neighbors, 1,
                              harmonic_count, sums + n * angular.sum_count);
    };

    const int64_t types = model.num_types;
    // Pair index = centre type * num_types + neighbour type, selecting per-pair cutoffs and
    // coefficient rows; e.g. with 2 types, a type-1 centre and a type-0 neighbour use pair 2.
    const int64_t centre_pairs = atom_types[centre] * types;
    int64_t angular_neighbors = 0;
    for (int64_t e = begin; e < end; ++e) {
        const double q = list.squared_distances[e];
        // The negated test also skips NaN distances.
        if (!(q > 0.0)) continue;  // the centre's own image, or a coincident atom
        const int64_t pair = centre_pairs + atom_types[list.neighbors[e]];
        const double r = std::sqrt(q);
        const double* v = list.vectors.data() + 3 * e;
        // Radial and angular cutoffs are separate per pair, so a neighbour may feed the radial
        // columns, the angular sums, both or neither.
        if (r < model.pair_radial_cutoff[pair]) {
            const double rc = model.pair_radial_cutoff[pair];
            const double* c = model.pair_radial_coefficients.data() + pair * radial_count * radial_basis_count;
            if constexpr (kSlopes) {
                radial_basis_with_slopes(r, rc, model.basis_size_radial, basis, basis_slopes);
                double* slopes = scratch.pair_slopes.data();
                for (int64_t n = 0; n < radial_count; ++n) {
                    // slopes[n] holds only this neighbour's d g_n / dr. It goes to on_radial
                    // before the next neighbour overwrites it.
                    values[n] += dot(c + n * radial_basis_count, basis, radial_basis_count);
                    slopes[n] = dot(c + n * radial_basis_count, basis_slopes, radial_basis_count);
                }
                const double unit[3] = {v[0] / r, v[1] / r, v[2] / r};
                on_radial(e - begin, static_cast<const double*>(slopes), unit);
            } else {
                radial_basis(r, rc, model.basis_size_radial, basis);
                for (int64_t n = 0; n < radial_count; ++n)
                    values[n] += dot(c + n * radial_basis_count, basis, radial_basis_count);
            }
        }
        // Angular neighbours are packed at slot angular_neighbors of x, y, z and the radial_parts
        // rows. With slopes, the distance, radial slopes and entry offset are kept at the same
        // slot for the derivative passes.
        if (model.l_max > 0 && r < model.pair_angular_cutoff[pair]) {
            const double rc = model.pair_angular_cutoff[pair];
            const double* c = model.pair_angular_coefficients.data() + pair * angular_count * angular_basis_count;
            if constexpr (kSlopes) {
                radial_basis_with_slopes(r, rc, model.basis_size_angular, basis, basis_slopes);
                for (int64_t n = 0; n < angular_count; ++n)
                    scratch.radial_slopes[n * capacity + angular_neighbors] =
                        dot(c + n * angular_basis_count, basis_slopes, angular_basis_count);
                scratch.distances[angular_neighbors] = r;
                scratch.entries[angular_neighbors] = e - begin;
            } else {
                radial_basis(r, rc, model.basis_size_angular, basis);
            }
            for (int64_t n = 0; n < angular_count; ++n)
                radial_parts[n * capacity + angular_neighbors] =
                    dot(c + n * angular_basis_count, basis, angular_basis_count);
            scratch.x[angular_neighbors] = v[0] / r;
            scratch.y[angular_neighbors] = v[1] / r;
            scratch.z[angular_neighbors] = v[2] / r;
            ++angular_neighbors;
            // Only the value path flushes: a full block is summed and its slots reused. With
            // slopes, capacity covers the whole row, so nothing is flushed and all neighbours stay
            // available for the derivatives.
            if constexpr (!kSlopes) {
                if (angular_neighbors == capacity) {
                    add_block(angular_neighbors);
                    angular_neighbors = 0;
                }
            }
        }
    }
    add_block(angular_neighbors);
    // Sums are scaled into NEP units only once complete; index 0 and degrees beyond l_max are left
    // unscaled.
    for (int64_t n = 0; n < angular_count; ++n)
        for (int64_t k = 1; k < harmonic_count; ++k) sums[n * angular.sum_count + k] *= angular.nep_scale[k];

    // Block b of radial index n lands at column radial_count + b * angular_count + n; e.g.
    // radial_count 5, angular_count 4, b = 2, n = 3 gives column 16. A positive block is a
    // three-body degree; a negative one encodes invariant flag -1 - block.
    for (int64_t n = 0; n < angular_count; ++n) {
        const double* s = sums + n * angular.sum_count;
        double* block = values + radial_count + n;  // block b of n at b * angular_count
        for (const int b : kernel.blocks) {
            *block = b > 0 ? nep_three_body(s, b) : nep_angular_invariant(-1 - b, s);
            block += angular_count;
        }
    }
    return angular_neighbors;
}

// gradient[k] += weight * d(block value) / d sums[k].
void add_block_gradient(const NepKernel& kernel, int block, const double* sums, double weight, double* gradient) {
    // Same sign encoding as NepKernel::blocks; an invariant's gradient uses the product expansion
    // built in the constructor.
    if (block > 0)
        add_nep_three_body_gradient(sums, block, weight, gradient);
    else
        add_nep_invariant_gradient(kernel.invariant_terms[-1 - block], sums, weight, gradient);
}

// along[j] = sum_h coefficients[h] Y_h(j), across[a][j] = sum_h coefficients[h] dY_h/du_a(j) over h >= 1.
void contract_harmonics(const NepKernel& kernel, const NepScratch& scratch, int64_t neighbors,
                        const double* coefficients, double* along, double* across) {
    const int64_t capacity = scratch.capacity;
    const int64_t harmonic_count = static_cast<int64_t>(kernel.angular.nep_scale.size());
    const double* harmonics = scratch.harmonics.data();
    const double* gradients = scratch.harmonic_gradients.data();
    // Only the first `neighbors` slots are written; across holds three rows of stride capacity,
    // and axis a's gradient row of harmonic h sits at (a * harmonic_count + h) * capacity.
    std::fill(along, along + neighbors, 0.0);
    for (int a = 0; a < 3; ++a) std::fill(across + a * capacity, across + a * capacity + neighbors, 0.0);
    for (int64_t h = 1; h < harmonic_count; ++h) {
        const double c = coefficients[h];
        // Zero coefficients are skipped; a three-body block leaves non-zero only the 2l + 1
        // entries of its own degree.
        if (c == 0.0) continue;
        const double* y = harmonics + h * capacity;
        for (int64_t j = 0; j < neighbors; ++j) along[j] += c * y[j];
        for (int a = 0; a < 3; ++a) {
            const double* g = gradients + (a * harmonic_count + h) * capacity;
            double* target = across + a * capacity;
            for (int64_t j = 0; j < neighbors; ++j) target[j] += c * g[j];
        }
    }
}

}  // namespace

// Block order fixes the column layout: degrees 1 ... l_max first, then the enabled invariants in
// flag order, encoded as -1 - flag. Each enabled invariant is expanded into products once, here,
// for its gradient.
NepKernel::NepKernel(const NepModel& model_) : model(model_), angular(model_.l_max) {
    for (int l = 1; l <= model.l_max; ++l) blocks.push_back(l);
    for (int flag = 0; flag < kNepFlagCount; ++flag)
        if (model.angular_flags[flag]) {
            blocks.push_back(-1 - flag);
            invariant_terms[flag] = nep_invariant_terms(flag);
        }
}

void compute_nep_centre(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                        const int32_t* atom_types, NepScratch& scratch, double* out_row) {
    // The no-op callback discards the radial slopes; out_row is assigned values times
    // descriptor_scale.
    expand_centre<false>(kernel, list, row, centre, atom_types, scratch, [](int64_t, const double*, const double*) {});
    const NepModel& model = kernel.model;
    for (int32_t e = 0; e < model.dim; ++e) out_row[e] = model.descriptor_scale[e] * scratch.values[e];
}

void nep_centre_jacobian(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_types, NepScratch& scratch, double* out_row, double* pair_derivatives) {
    const NepModel& model = kernel.model;
    const int64_t dim = model.dim;
    const double* scale = model.descriptor_scale.data();
    const int64_t radial_count = int64_t{model.n_max_radial} + 1;
    // Radial column n of entry k, axis a, at pair_derivatives[(3 k + a) * dim + n], gains scale[n]
    // * slope_n * unit[a], the derivative of scale[n] g_n(|v|).
    const int64_t neighbors = expand_centre<true>(
        kernel, list, row, centre, atom_types, scratch, [&](int64_t k, const double* slopes, const double* unit) {
            for (int a = 0; a < 3; ++a) {
                double* target = pair_derivatives + (3 * k + a) * dim;
                for (int64_t n = 0; n < radial_count; ++n) target[n] += scale[n] * slopes[n] * unit[a];
            }
        });
    // Unlike compute_nep_centre, adds to out_row.
    for (int64_t e = 0; e < dim; ++e) out_row[e] += scale[e] * scratch.values[e];
    if (neighbors == 0) return;

    const int64_t angular_count = int64_t{model.n_max_angular} + 1;
    const int64_t sum_count = kernel.angular.sum_count;
    const int64_t capacity = scratch.capacity;
    const double* nep_scale = kernel.angular.nep_scale.data();
    const int64_t harmonic_count = static_cast<int64_t>(kernel.angular.nep_scale.size());
    double* coefficients = scratch.sum_gradients.data();
    double* along = scratch.along.data();
    double* across = scratch.across.data();
    for (int64_t n = 0; n < angular_count; ++n) {
        const double* sums = scratch.sums.data() + n * sum_count;
        const double* g = scratch.radial_parts.data() + n * capacity;
        const double* g_slope = scratch.radial_slopes.data() + n * capacity;
        // One contraction per (n, block) column. The block's sum gradient, weighted by that
        // column's scale, is multiplied by nep_scale, because a NEP sum is nep_scale times the
        // harmonic sum.
        for (size_t b = 0; b < kernel.blocks.size(); ++b) {
            const int64_t column = radial_count + static_cast<int64_t>(b) * angular_count + n;
            // Only this n's sum_count entries are cleared and used.
            std::fill(coefficients, coefficients + sum_count, 0.0);
            add_block_gradient(kernel, kernel.blocks[b], sums, scale[column], coefficients);
            for (int64_t h = 0; h < harmonic_count; ++h) coefficients[h] *= nep_scale[h];
            contract_harmonics(kernel, scratch, neighbors, coefficients, along, across);
            for (int64_t j = 0; j < neighbors; ++j) {
                const double unit[3] = {scratch.x[j], scratch.y[j], scratch.z[j]};
                const double across_j[3] = {g[j] * across[j], g[j] * across[capacity + j],
                                            g[j] * across[2 * capacity + j]};
                double gradient[3];
                // Neighbour j adds g(r) Y(u) to the sums. The r-derivative gives g' * along and
                // the direction part gives g * across. direction_gradient combines these with unit
                // and r into the vector gradient, added in this column of j's entry for each axis.
                direction_gradient(g_slope[j] * along[j], across_j, unit, scratch.distances[j], gradient);
                double* target = pair_derivatives + 3 * scratch.entries[j] * dim + column;
                for (int a = 0; a < 3; ++a) target[a * dim] += gradient[a];
            }
        }
    }
}

void nep_centre_backward(const NepKernel& kernel, const NeighborList& list, int64_t row, int64_t centre,
                         const int32_t* atom_types, NepScratch& scratch, const double* dl_dx, double* pair_gradients) {
    const NepModel& model = kernel.model;
    const int64_t dim = model.dim;
    const int64_t radial_count = int64_t{model.n_max_radial} + 1;
    grow(scratch.row_gradient, static_cast<size_t>(dim));
    double* dl = scratch.row_gradient.data();
    // Gradient with respect to the unscaled values, since each output is scale times value.
    for (int64_t e = 0; e < dim; ++e) dl[e] = dl_dx[e] * model.descriptor_scale[e];
    const int64_t neighbors = expand_centre<true>(
        kernel, list, row, centre, atom_types, scratch, [&](int64_t k, const double* slopes, const double* unit) {
            // Radial part: dL/dv = (sum_n dl[n] slope_n) * unit.
            const double along = dot(dl, slopes, radial_count);
            for (int a = 0; a < 3; ++a) pair_gradients[3 * k + a] += along * unit[a];
        });
    if (neighbors == 0) return;

    // dL/dS of every n, in harmonic units, then per neighbour through the harmonics and the radial parts.
    const int64_t angular_count = int64_t{model.n_max_angular} + 1;
    const int64_t sum_count = kernel.angular.sum_count;
    const int64_t capacity = scratch.capacity;
    const double* nep_scale = kernel.angular.nep_scale.data();
    const int64_t harmonic_count = static_cast<int64_t>(kernel.angular.nep_scale.size());
    double* sum_gradients = scratch.sum_gradients.data();
    std::fill(scratch.sum_gradients.begin(), scratch.sum_gradients.end(), 0.0);
    // Unlike the Jacobian, every block's weighted gradient is first summed into a single dL/dS per
    // n, so the harmonics are contracted once instead of once per column; zero weights add nothing
    // and are skipped.
    for (int64_t n = 0; n < angular_count; ++n) {
        const double* sums = scratch.sums.data() + n * sum_count;
        double* gradient = sum_gradients + n * sum_count;
        for (size_t b = 0; b < kernel.blocks.size(); ++b) {
            const double weight = dl[radial_count + static_cast<int64_t>(b) * angular_count + n];
            if (weight != 0.0) add_block_gradient(kernel, kernel.blocks[b], sums, weight, gradient);
        }
        for (int64_t h = 0; h < harmonic_count; ++h) gradient[h] *= nep_scale[h];
    }

    double* along = scratch.along.data();
    double* across = scratch.across.data();
    std::fill(along, along + neighbors, 0.0);
    for (int a = 0; a < 3; ++a) std::fill(across + a * capacity, across + a * capacity + neighbors, 0.0);
    const double* g = scratch.radial_parts.data();
    const double* g_slope = scratch.radial_slopes.data();
    // along[j] = sum over h >= 1 and n of w_nh g'_n(j) Y_h(j), and across likewise with g_n(j)
    // dY_h(j), where w = dL/dS in harmonic units.
    for (int64_t h = 1; h < harmonic_count; ++h) {
        const double* y = scratch.harmonics.data() + h * capacity;
        const double* dy[3];
        for (int a = 0; a < 3; ++a) dy[a] = scratch.harmonic_gradients.data() + (a * harmonic_count + h) * capacity;
        for (int64_t j = 0; j < neighbors; ++j) {
            double value_weight = 0.0, slope_weight = 0.0;
            for (int64_t n = 0; n < angular_count; ++n) {
                const double weight = sum_gradients[n * sum_count + h];
                value_weight += weight * g[n * capacity + j];
                slope_weight += weight * g_slope[n * capacity + j];
            }
            along[j] += slope_weight * y[j];
            for (int a = 0; a < 3; ++a) across[a * capacity + j] += value_weight * dy[a][j];
        }
    }
    for (int64_t j = 0; j < neighbors; ++j) {
        const double unit[3] = {scratch.x[j], scratch.y[j], scratch.z[j]};
        const double across_j[3] = {across[j], across[capacity + j], across[2 * capacity + j]};
        double gradient[3];
        direction_gradient(along[j], across_j, unit, scratch.distances[j], gradient);
        // pair_gradients holds three values per entry, indexed by the entry's offset within the
        // row, and is accumulated rather than assigned.
        for (int a = 0; a < 3; ++a) pair_gradients[3 * scratch.entries[j] + a] += gradient[a];
    }
}

}  // namespace korvex
