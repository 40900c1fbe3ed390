/*
 * Builds per-atom MTP descriptor rows for two bases. select_mtp_neighbors first turns one row of
 * the neighbour list into MtpNeighbor records. The built-in path then sums, per channel, radial
 * value times unit-vector monomial into symmetric moment tensors, and contracts them into traces
 * and rank-by-rank channel-pair products. The MLIP-2 path sums basic moments through the model's
 * radial coefficients, adds the listed products in order, and copies the mapped moments after a
 * leading 1. Scratch structs carry reusable buffers, and accumulate_builtin_tensors must run
 * before builtin_features reads the tensors.
 */
#include "descriptors/mtp/mtp_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "math/polynomials.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.141592653589793;

// Returns a double so the multinomial ratios below divide exactly. For n below 2 it returns 1; for
// example factorial(4) = 24.
double factorial(int n) {
    double result = 1.0;
    for (int k = 2; k <= n; ++k) result *= k;
    return result;
}

// p[0..max] = 1, u, u^2, ...
void fill_powers(double u, int32_t max, double* p) {
    // p must hold max + 1 entries.
    p[0] = 1.0;
    for (int32_t k = 1; k <= max; ++k) p[k] = p[k - 1] * u;
}

}  // namespace

// Divides by r, which select_mtp_neighbors keeps strictly positive.
void fill_unit_powers(const MtpNeighbor& n, int32_t max, double* px, double* py, double* pz) {
    fill_powers(n.dx / n.r, max, px);
    fill_powers(n.dy / n.r, max, py);
    fill_powers(n.dz / n.r, max, pz);
}

// Clears `selected` first, so the vector can be reused. It skips the centre itself, atoms with
// species -1, and zero distances; `!(r > 0.0)` also drops NaN. The stored offset is relative to
// the row's first entry.
void select_mtp_neighbors(const NeighborList& list, int64_t row, int64_t centre, const int32_t* atom_species,
                          std::vector<MtpNeighbor>& selected) {
    selected.clear();
    for (int64_t entry = list.begin(row); entry < list.end(row); ++entry) {
        if (list.is_centre_itself(centre, entry)) continue;
        const int32_t neighbor = list.neighbors[entry];
        const int32_t species = atom_species[neighbor];
        if (species < 0) continue;
        // The clamp at zero keeps a slightly negative squared distance from rounding out of sqrt.
        const double r = std::sqrt(std::max(0.0, list.squared_distances[entry]));
        if (!(r > 0.0)) continue;
        const double* d = &list.vectors[3 * entry];
        selected.push_back({d[0], d[1], d[2], r, species, entry - list.begin(row)});
    }
}

// ---------------------------------------------------------------- built-in basis

BuiltinMtpBasis::BuiltinMtpBasis(int32_t species_count, double min_dist_, double max_dist_, int32_t radial_basis_size,
                                 int32_t radial_funcs_count, int32_t max_rank_)
    : min_dist(min_dist_), max_dist(max_dist_), basis_size(radial_basis_size), funcs_count(radial_funcs_count),
      max_rank(max_rank_) {
    // The species-major channel count: 2 species, 3 functions and 4 basis terms give 24 channels.
    channels = static_cast<int64_t>(species_count) * funcs_count * basis_size;
    rank_begin.push_back(0);
    for (int32_t rank = 0; rank <= max_rank; ++rank) {
        std::vector<TraceTerm> trace;
        // Lists (a,b,c) with a+b+c = rank, with a descending and then b descending. Rank 2 gives
        // (2,0,0),(1,1,0),(1,0,1),(0,2,0),(0,1,1),(0,0,2). The multiplicity of (1,1,0) is
        // 2!/(1!1!0!) = 2, which counts xy and yx.
        for (int32_t a = rank; a >= 0; --a) {
            for (int32_t b = rank - a; b >= 0; --b) {
                const int32_t c = rank - a - b;
                const auto component = static_cast<int64_t>(multiplicity.size());
                powers.insert(powers.end(), {a, b, c});
                multiplicity.push_back(factorial(rank) / (factorial(a) * factorial(b) * factorial(c)));
                // Contracting the indices in pairs leaves the entries whose powers are all even, each
                // reached by (L/2)! / ((a/2)! (b/2)! (c/2)!) index assignments.
                if (a % 2 == 0 && b % 2 == 0 && c % 2 == 0)
                    trace.push_back({component, factorial(rank / 2) /
                                                    (factorial(a / 2) * factorial(b / 2) * factorial(c / 2))});
            }
        }
        // rank_begin ends with max_rank + 2 entries, so rank_begin[rank + 1] closes each rank's
        // range. Odd ranks cannot have all-even powers, so only even ranks get a trace, giving
        // max_rank/2 + 1 traces.
        rank_begin.push_back(static_cast<int64_t>(multiplicity.size()));
        if (rank % 2 == 0) traces.push_back(std::move(trace));
    }
    components = static_cast<int64_t>(multiplicity.size());
}

void builtin_radial_functions(const BuiltinMtpBasis& basis, double r, BuiltinMtpScratch& s, double* radial,
                              double* slopes) {
    // x maps [min_dist, max_dist] onto [0, 1]. The cutoff ((cos πx + 1)/2)^2 is 1 at x = 0, and
    // both it and its slope vanish at x = 1. For example, x = 0.5 gives half = 0.5 and cutoff =
    // 0.25.
    const double width = basis.max_dist - basis.min_dist;
    const double x = (r - basis.min_dist) / width;
    const double half = 0.5 * (std::cos(kPi * x) + 1.0);
    const double cutoff = half * half;
    s.chebyshev.resize(static_cast<size_t>(basis.basis_size));
    s.chebyshev_slopes.resize(static_cast<size_t>(basis.basis_size));
    // Chebyshev slopes are requested only when the caller wants radial slopes.
    double* chebyshev_slopes = slopes != nullptr ? s.chebyshev_slopes.data() : nullptr;
    chebyshev_first_kind(basis.basis_size, 2.0 * x - 1.0, s.chebyshev.data(), chebyshev_slopes);
    double x_power = cutoff;
    for (int32_t p = 0; p < basis.funcs_count; ++p, x_power *= x)
        for (int32_t k = 0; k < basis.basis_size; ++k) radial[p * basis.basis_size + k] = x_power * s.chebyshev[k];
    if (slopes == nullptr) return;
    // g = phi x^p T_k(2x - 1): d/dx of each factor, then dx/dr = 1 / width.
    const double cutoff_slope = -kPi * half * std::sin(kPi * x);
    double x_power_below = 0.0;  // x^(p-1), with p x^(p-1) = 0 at p = 0
    x_power = 1.0;
    for (int32_t p = 0; p < basis.funcs_count; ++p) {
        const double envelope = cutoff * x_power;
        const double envelope_slope = cutoff_slope * x_power + (p > 0 ? p * cutoff * x_power_below : 0.0);
        for (int32_t k = 0; k < basis.basis_size; ++k)
            slopes[p * basis.basis_size + k] =
                (envelope_slope * s.chebyshev[k] + 2.0 * envelope * s.chebyshev_slopes[k]) / width;
        x_power_below = x_power;
        x_power *= x;
    }
}

void accumulate_builtin_tensors(const BuiltinMtpBasis& basis, const std::vector<MtpNeighbor>& neighbors,
                                BuiltinMtpScratch& s, double* radial, double* slopes) {
    // Tensors are zeroed on every call. Each channel holds `components` entries in rank_begin
    // order.
    const int64_t per_species = static_cast<int64_t>(basis.funcs_count) * basis.basis_size;
    const int64_t components = basis.components;
    s.tensors.assign(static_cast<size_t>(basis.channels * components), 0.0);
    s.radial.resize(static_cast<size_t>(per_species));
    s.monomials.resize(static_cast<size_t>(components));

    for (size_t i = 0; i < neighbors.size(); ++i) {
        const MtpNeighbor& n = neighbors[i];
        // Out-of-range neighbours add nothing. When callers pass radial or slope buffers, these
        // are indexed by the neighbour's position i, so skipped neighbours leave their slots
        // unwritten.
        if (n.r < basis.min_dist || n.r > basis.max_dist) continue;
        double* g = radial != nullptr ? radial + i * per_species : s.radial.data();
        builtin_radial_functions(basis, n.r, s, g, slopes != nullptr ? slopes + i * per_species : nullptr);

        // These fixed arrays require max_rank ≤ kMaxBuiltinRank.
        double px[kMaxBuiltinRank + 1], py[kMaxBuiltinRank + 1], pz[kMaxBuiltinRank + 1];
        fill_unit_powers(n, basis.max_rank, px, py, pz);
        for (int64_t k = 0; k < components; ++k) {
            const int32_t* power = &basis.powers[3 * k];
            s.monomials[k] = px[power[0]] * py[power[1]] * pz[power[2]];
        }

        // Only the neighbour's own species block of funcs_count × basis_size channels is touched.
        double* block = s.tensors.data() + n.species * per_species * components;
        for (int64_t channel = 0; channel < per_species; ++channel) {
            double* tensor = block + channel * components;
            for (int64_t k = 0; k < components; ++k) tensor[k] += g[channel] * s.monomials[k];
        }
    }
}

// Full contraction of two symmetric tensors: each distinct component stands for `multiplicity` entries.
void weigh_builtin_tensors(const BuiltinMtpBasis& basis, BuiltinMtpScratch& s) {
    const int64_t components = basis.components;
    // With weighted = multiplicity × tensor, a sum over distinct components equals the full
    // contraction of the symmetric tensors.
    s.weighted.resize(s.tensors.size());
    for (int64_t channel = 0; channel < basis.channels; ++channel)
        for (int64_t k = 0; k < components; ++k)
            s.weighted[channel * components + k] = basis.multiplicity[k] * s.tensors[channel * components + k];
}

// The row holds channels × traces trace values in channel-major order, then, for each rank, the
// pairs a ≤ b of channels. With 24 channels and max_rank 2, that is 24·2 + 3·300 = 948 values.
void builtin_features(const BuiltinMtpBasis& basis, BuiltinMtpScratch& s, double* out_row) {
    const int64_t components = basis.components;
    double* out = out_row;
    for (int64_t channel = 0; channel < basis.channels; ++channel) {
        const double* tensor = s.tensors.data() + channel * components;
        for (const auto& trace : basis.traces) {
            double sum = 0.0;
            for (const auto& term : trace) sum += term.weight * tensor[term.component];
            *out++ = sum;
        }
    }

    // Must precede the pair loop, whose left operand is the weighted tensor and right operand the
    // raw one.
    weigh_builtin_tensors(basis, s);
    for (int32_t rank = 0; rank <= basis.max_rank; ++rank) {
        const int64_t begin = basis.rank_begin[rank];
        const int64_t end = basis.rank_begin[rank + 1];
        for (int64_t a = 0; a < basis.channels; ++a) {
            const double* left = s.weighted.data() + a * components;
            for (int64_t b = a; b < basis.channels; ++b) {
                const double* right = s.tensors.data() + b * components;
                double sum = 0.0;
                for (int64_t k = begin; k < end; ++k) sum += left[k] * right[k];
                *out++ = sum;
            }
        }
    }
}

// Passes no radial buffers, since only feature values are needed.
void compute_builtin_mtp_atom(const BuiltinMtpBasis& basis, const std::vector<MtpNeighbor>& neighbors,
                              BuiltinMtpScratch& s, double* out_row) {
    accumulate_builtin_tensors(basis, neighbors, s, nullptr, nullptr);
    builtin_features(basis, s, out_row);
}

// ---------------------------------------------------------------- MLIP-2 basis

int32_t mlip2_max_power(const OfficialMtpModel& model) {
    // This is the largest a+b+c over the basic rows, which sizes the power tables. An empty list
    // gives 0.
    int32_t result = 0;
    for (const auto& row : model.alpha_index_basic) result = std::max(result, row[1] + row[2] + row[3]);
    return result;
}

// Returns false beyond max_dist, so callers skip the neighbour. Neighbours closer than min_dist
// are still used, and held at min_dist only for the repulsive type.
bool mlip2_radial_functions(const OfficialMtpModel& model, int32_t centre_species, const MtpNeighbor& n,
                            Mlip2Scratch& s, double* radial, double* slopes) {
    const double min_dist = model.min_dist;
    const double max_dist = model.max_dist;
    if (n.r > max_dist) return false;
    const int64_t S = model.species_count;
    const int32_t R = model.radial_funcs_count;
    const int32_t B = model.radial_basis_size;
    const double width = max_dist - min_dist;
    // The repulsive basis holds closer neighbours at min_dist: flat there. (Distance first: the type is
    // compared only for those few.)
    const bool clamped = n.r < min_dist && model.radial_basis_type == "RBChebyshev_repuls";
    const double rho = clamped ? min_dist : n.r;
    // xi maps [min_dist, max_dist] onto [-1, 1]. For example, min 1, max 5, r = 3 gives xi = 0 and
    // envelope = 4·scaling.
    const double xi = (2.0 * rho - (min_dist + max_dist)) / width;
    s.basis.resize(static_cast<size_t>(B));
    s.basis_slopes.resize(static_cast<size_t>(B));
    chebyshev_first_kind(B, xi, s.basis.data(), slopes != nullptr ? s.basis_slopes.data() : nullptr);
    const double envelope = (rho - max_dist) * (rho - max_dist) * model.scaling;
    // Each ordered pair of centre species and neighbour species owns an R × B coefficient block.
    const double* coeffs = model.radial_coeffs.data() + (centre_species * S + n.species) * R * B;
    for (int32_t mu = 0; mu < R; ++mu) {
        double sum = 0.0;
        for (int32_t k = 0; k < B; ++k) sum += coeffs[mu * B + k] * s.basis[k];
        radial[mu] = sum * envelope;
        if (slopes == nullptr) continue;
        double slope = 0.0;
        for (int32_t k = 0; k < B; ++k) slope += coeffs[mu * B + k] * s.basis_slopes[k];
        // The chain rule uses dxi/drho = 2/width. A clamped rho does not move with r, so its slope
        // is zero.
        slopes[mu] = clamped ? 0.0
                             : slope * (2.0 / width) * envelope + sum * 2.0 * (rho - max_dist) * model.scaling;
    }
    return true;
}

void compute_mlip2_atom(const OfficialMtpModel& model, int32_t max_power, int32_t centre_species,
                        const std::vector<MtpNeighbor>& neighbors, Mlip2Scratch& s, double* out_row) {
    const int32_t stride = max_power + 1;
    // The first basic_count moments are fed by neighbours, and the rest only by the products
    // below.
    s.moments.assign(static_cast<size_t>(model.alpha_moments_count), 0.0);
    s.radial.resize(static_cast<size_t>(model.radial_funcs_count));
    // The x, y and z power tables lie back to back, each max_power + 1 long.
    s.powers.resize(static_cast<size_t>(3 * stride));
    double* px = s.powers.data();
    double* py = px + stride;
    double* pz = py + stride;
    double* moments = s.moments.data();

    for (const MtpNeighbor& n : neighbors) {
        if (!mlip2_radial_functions(model, centre_species, n, s, s.radial.data(), nullptr)) continue;
        fill_unit_powers(n, max_power, px, py, pz);
        const size_t basic_count = model.alpha_index_basic.size();
        for (size_t j = 0; j < basic_count; ++j) {
            const auto& [mu, a, b, c] = model.alpha_index_basic[j];
            moments[j] += s.radial[mu] * px[a] * py[b] * pz[c];
        }
    }

    // In file order: later products see the moments earlier rows have completed.
    for (const auto& [p, q, multiplier, t] : model.alpha_index_times)
        moments[t] += multiplier * moments[p] * moments[q];

    // The row length is mapping size + 1, with a constant 1 first.
    out_row[0] = 1.0;
    for (size_t k = 0; k < model.alpha_moment_mapping.size(); ++k)
        out_row[k + 1] = moments[model.alpha_moment_mapping[k]];
}

}  // namespace korvex
