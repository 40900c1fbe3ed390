#include "descriptors/c00ps_mlff/kernel.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked_size.hpp"
#include "math/direction_gradient.hpp"
#include "math/polynomials.hpp"

namespace korvex {

namespace {

constexpr const char* kInvalidSizes = "invalid C00PS-MLFF radial or angular parameters";
constexpr double kEightPiSquared = 78.95683520871486;
constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoSqrtPi = 3.544907701811032;
constexpr double kCoincident = 1e-24;  // squared distance below which an entry is the centre itself
constexpr double kNegligible = 1e-20;  // squared length below which a block is left unscaled

// Index of pair (i, j), i <= j, among the pairs of `a` channels ordered i outer, j inner.
inline int64_t pair_index(int64_t i, int64_t j, int64_t a) { return i * a - i * (i - 1) / 2 + (j - i); }

// Whether the pairs of `species` with itself are identically zero at this centre: one neighbour of that
// species and its self-pairs left out.
bool alone(const C00psContext& context, const C00psScratch& s, int32_t species) {
    return context.options.exclude_self_interaction && s.species_neighbors[species] == 1;
}

template <class T>
void grow(std::vector<T>& values, int64_t size) {
    if (static_cast<int64_t>(values.size()) < size) values.resize(static_cast<size_t>(size));
}

double squared_length(const double* values, int64_t count) {
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) sum += values[i] * values[i];
    return sum;
}

void scale(double* values, int64_t count, double factor) {
    for (int64_t i = 0; i < count; ++i) values[i] *= factor;
}

// Returns the length divided by, or 0 when the values were left as they are.
double normalise(double* values, int64_t count) {
    const double sum = squared_length(values, count);
    if (std::isfinite(sum)) {
        if (!(sum > kNegligible)) return 0.0;
        scale(values, count, 1.0 / std::sqrt(sum));
        return std::sqrt(sum);
    }
    // Squares beyond the double range (a block weight near its maximum): the length is taken relative to the
    // largest value, so the row keeps its direction instead of collapsing to zeros.
    double largest = 0.0;
    for (int64_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(values[i]));
    if (!std::isfinite(largest)) return 0.0;  // refused as a non-finite result
    scale(values, count, 1.0 / largest);
    const double relative = std::sqrt(squared_length(values, count));
    scale(values, count, 1.0 / relative);
    return largest * relative;
}

// v -> (v - y (y . v)) / length: the derivative of x -> x / |x| at x = length * y, a symmetric map, so the
// same for tangents and for gradients.
void project_normalisation(double* v, const double* y, int64_t count, double length) {
    double along = 0.0;
    for (int64_t i = 0; i < count; ++i) along += y[i] * v[i];
    for (int64_t i = 0; i < count; ++i) v[i] = (v[i] - along * y[i]) / length;
}

// Values take an atom's neighbours in blocks of this many entries, so their scratch does not grow with an
// atom's neighbour count; gradients keep every neighbour's terms at once.
constexpr int64_t kBlockEntries = 1024;

// Keeps the entries [first, last) of the centre's that are not the centre itself; returns their count.
// s.entries holds their positions in the centre's list.
int64_t gather(const NeighborList& list, int64_t row, int64_t first, int64_t last, const int32_t* atom_species,
               C00psScratch& s) {
    const int64_t begin = list.begin(row);
    const int64_t capacity = last - first;
    for (auto* values : {&s.x, &s.y, &s.z, &s.r, &s.ux, &s.uy, &s.uz}) grow(*values, capacity);
    grow(s.species, capacity);
    grow(s.entries, capacity);
    int64_t count = 0;
    for (int64_t e = first; e < last; ++e) {
        const double q = list.squared_distances[e];
        if (!(q > kCoincident)) continue;
        const double* v = &list.vectors[3 * e];
        const double r = std::sqrt(q);
        s.x[count] = v[0];
        s.y[count] = v[1];
        s.z[count] = v[2];
        s.r[count] = r;
        s.ux[count] = v[0] / r;
        s.uy[count] = v[1] / r;
        s.uz[count] = v[2] / r;
        s.species[count] = atom_species[list.neighbors[e]];
        s.entries[count] = e - begin;
        ++count;
    }
    return count;
}

// scratch.radial[f * count + k] = g of function f at neighbour k, for every function of degrees 0 .. l_last;
// with `slopes`, dg/dr in scratch.radial_slopes alike.
void evaluate_radial(const C00psContext& context, int64_t count, C00psScratch& s, bool slopes) {
    const int64_t functions = context.basis.function_count(context.l_last + 1);
    grow(s.radial, functions * count);
    grow(s.radial_point, 2 * functions);
    grow(s.bessel, context.l_last + 2);
    if (slopes) grow(s.radial_slopes, functions * count);
    double* point_slopes = s.radial_point.data() + functions;
    for (int64_t k = 0; k < count; ++k) {
        if (slopes) {
            c00ps_radial_values_and_slopes(context.basis, context.l_last, s.r[k], s.bessel.data(),
                                           s.radial_point.data(), point_slopes);
            for (int64_t f = 0; f < functions; ++f) s.radial_slopes[f * count + k] = point_slopes[f];
        } else {
            c00ps_radial_values(context.basis, context.l_last, s.r[k], s.bessel.data(), s.radial_point.data());
        }
        for (int64_t f = 0; f < functions; ++f) s.radial[f * count + k] = s.radial_point[f];
    }
}

// Harmonics of the neighbours' directions, with their gradients at the unit vectors when asked.
void evaluate_harmonics(const C00psContext& context, int64_t count, C00psScratch& s, bool gradients) {
    const int l_max = context.options.l_max;
    const int64_t harmonic_rows = static_cast<int64_t>(l_max + 1) * (l_max + 1);
    grow(s.harmonics, harmonic_rows * count);
    grow(s.ones, count);
    std::fill_n(s.ones.begin(), count, 1.0);
    if (gradients) {
        grow(s.harmonic_gradients, 3 * harmonic_rows * count);
        solid_harmonic_gradient_rows(context.harmonics, s.ux.data(), s.uy.data(), s.uz.data(), s.ones.data(), count,
                                     s.harmonics.data(), s.harmonic_gradients.data(), count);
    } else {
        solid_harmonic_rows(context.harmonics, s.ux.data(), s.uy.data(), s.uz.data(), s.ones.data(), count,
                            s.harmonics.data(), count);
    }
}

void radial_block(const C00psContext& context, int64_t count, const C00psScratch& s, double* block) {
    const int64_t per_species = context.basis.counts[0];
    for (int64_t k = 0; k < count; ++k)
        for (int64_t n = 0; n < per_species; ++n)
            block[s.species[k] * per_species + n] += s.radial[n * count + k] / kTwoSqrtPi;
}

// The angular block goes through the addition theorem: sum_m c_lm(i) c_lm(j) with c_lm(i) = sum_k G_l(k)[i]
// Y_lm(k) equals (2l + 1) / (4 pi) times the pair sum including k = k'; those terms are then taken out again.

// Adds the gathered neighbours to the expansion coefficients c_lm kept in the scratch (zeroed by the caller).
void add_to_coefficients(const C00psContext& context, int64_t count, C00psScratch& s) {
    for (int l = 0; l <= context.options.l_max; ++l) {
        const int64_t per_species = context.basis.counts[l];
        const int64_t a = context.channels[l];
        const double* radial = &s.radial[context.basis.first[l] * count];
        const double* harmonics = &s.harmonics[static_cast<int64_t>(l) * l * count];
        double* coefficients = &s.coefficients[context.coefficient_start[l]];
        for (int64_t k = 0; k < count; ++k) {
            const int64_t channel0 = s.species[k] * per_species;
            for (int64_t n = 0; n < per_species; ++n) {
                const double value = radial[n * count + k];
                for (int m = 0; m <= 2 * l; ++m) coefficients[m * a + channel0 + n] += value * harmonics[m * count + k];
            }
        }
    }
}

void add_coefficient_products(const C00psContext& context, const C00psScratch& s, double* row) {
    for (int l = 0; l <= context.options.l_max; ++l) {
        const int64_t a = context.channels[l];
        const double* coefficients = &s.coefficients[context.coefficient_start[l]];
        double* block = row + context.block_start[l];
        for (int64_t i = 0; i < a; ++i) {
            double* pairs = block + pair_index(i, i, a) - i;
            for (int m = 0; m <= 2 * l; ++m) {
                const double* c = coefficients + m * a;
                const double ci = c[i];
                for (int64_t j = i; j < a; ++j) pairs[j] += ci * c[j];
            }
        }
    }
}

// Takes the k = k' terms of the gathered neighbours out of the pair sums.
void subtract_self_terms(const C00psContext& context, int64_t count, const C00psScratch& s, double* row) {
    for (int l = 0; l <= context.options.l_max; ++l) {
        const int64_t per_species = context.basis.counts[l];
        const int64_t a = context.channels[l];
        const double* radial = &s.radial[context.basis.first[l] * count];
        double* block = row + context.block_start[l];
        const double self = (2.0 * l + 1.0) / kFourPi;
        for (int64_t k = 0; k < count; ++k) {
            const int64_t channel0 = s.species[k] * per_species;
            for (int64_t n = 0; n < per_species; ++n) {
                const double value = self * radial[n * count + k];
                double* pairs = block + pair_index(channel0 + n, channel0 + n, a) - n;
                for (int64_t other = n; other < per_species; ++other) pairs[other] -= value * radial[other * count + k];
            }
        }
    }
}

// A species seen once forms no pair with itself: its block is zero, not a rounding residue; then every block
// takes its harmonic factor.
void finish_angular_blocks(const C00psContext& context, const C00psScratch& s, double* row) {
    for (int l = 0; l <= context.options.l_max; ++l) {
        const int64_t per_species = context.basis.counts[l];
        const int64_t a = context.channels[l];
        double* block = row + context.block_start[l];
        for (int32_t species = 0; species < context.species_count; ++species) {
            if (!alone(context, s, species)) continue;
            for (int64_t n = 0; n < per_species; ++n) {
                const int64_t i = species * per_species + n;
                std::fill_n(block + pair_index(i, i, a), per_species - n, 0.0);
            }
        }
        scale(block, a * (a + 1) / 2, context.harmonic_factor[l]);
    }
}

}  // namespace

int64_t c00ps_feature_count(const C00PSMlffOptions& options, const std::vector<int32_t>& counts) {
    const auto species = static_cast<int64_t>(options.species.size());
    int64_t total = options.include_radial ? checked_mul(species, counts[0], kInvalidSizes) : 0;
    if (!options.include_angular) return total;
    for (const int32_t per_species : counts) {
        const int64_t a = checked_mul(species, per_species, kInvalidSizes);
        // a (a + 1) is even, so halving the product is exact.
        total = checked_add(total, checked_mul(a, checked_add(a, 1, kInvalidSizes), kInvalidSizes) / 2, kInvalidSizes);
    }
    return total;
}

C00psContext::C00psContext(const C00PSMlffOptions& options_, const C00psRadialBasis& basis_)
    : options(options_),
      basis(basis_),
      species_count(static_cast<int32_t>(options_.species.size())),
      l_last(options_.include_angular ? options_.l_max : 0),
      radial_size(options_.include_radial ? species_count * static_cast<int64_t>(basis_.counts[0]) : 0),
      feature_count(c00ps_feature_count(options_, basis_.counts)),
      harmonics(make_harmonic_tables(options_.include_angular ? options_.l_max : 0)) {
    int64_t start = radial_size;
    int64_t coefficients = 0;
    for (int l = 0; l <= options.l_max; ++l) {
        const int64_t a = species_count * static_cast<int64_t>(basis.counts[l]);
        channels.push_back(a);
        block_start.push_back(start);
        coefficient_start.push_back(coefficients);
        start += a * (a + 1) / 2;
        coefficients += (2 * l + 1) * a;
        harmonic_factor.push_back(std::sqrt(kEightPiSquared / (2.0 * l + 1.0)));
    }
    coefficient_start.push_back(coefficients);
}

namespace {

// The row before any normalisation; returns the kept neighbours (none: the row stays zero). Values take the
// neighbours in blocks, each block in list order, so every sum runs as over the whole list; with
// `derivatives` all of them are gathered at once and stay in the scratch, with their slopes, for the
// gradient kernels.
int64_t raw_row(const C00psContext& context, const NeighborList& list, int64_t row, const int32_t* atom_species,
                C00psScratch& s, double* out_row, bool derivatives) {
    const C00PSMlffOptions& options = context.options;
    std::fill_n(out_row, context.feature_count, 0.0);
    s.species_neighbors.assign(static_cast<size_t>(context.species_count), 0);
    if (options.include_angular) {
        const int64_t coefficient_count = context.coefficient_start[options.l_max + 1];
        grow(s.coefficients, coefficient_count);
        std::fill_n(s.coefficients.begin(), coefficient_count, 0.0);
    }
    const int64_t begin = list.begin(row), end = list.end(row);
    const int64_t block = derivatives ? std::max<int64_t>(end - begin, 1) : kBlockEntries;
    int64_t kept = 0, last_count = 0;
    for (int64_t first = begin; first < end; first += block) {
        const int64_t count = gather(list, row, first, std::min(first + block, end), atom_species, s);
        last_count = count;
        if (count == 0) continue;
        kept += count;
        for (int64_t k = 0; k < count; ++k) ++s.species_neighbors[s.species[k]];
        evaluate_radial(context, count, s, derivatives);
        if (options.include_radial) radial_block(context, count, s, out_row);
        if (options.include_angular) {
            evaluate_harmonics(context, count, s, derivatives);
            add_to_coefficients(context, count, s);
        }
    }
    if (kept == 0 || !options.include_angular) return kept;

    add_coefficient_products(context, s, out_row);
    if (options.exclude_self_interaction) {
        if (end - begin <= block) {
            subtract_self_terms(context, last_count, s, out_row);  // the one block is still gathered
        } else {
            for (int64_t first = begin; first < end; first += block) {
                const int64_t count = gather(list, row, first, std::min(first + block, end), atom_species, s);
                if (count == 0) continue;
                evaluate_radial(context, count, s, false);
                subtract_self_terms(context, count, s, out_row);
            }
        }
    }
    finish_angular_blocks(context, s, out_row);
    return kept;
}

// The normalisations and weights of the options, recording the lengths divided by; with `keep_blocks`, the
// row after the block normalisations too.
void finish_row(const C00psContext& context, C00psScratch& scratch, double* out_row, bool keep_blocks) {
    const C00PSMlffOptions& options = context.options;
    double* radial = out_row;
    double* angular = out_row + context.radial_size;
    const int64_t angular_size = context.feature_count - context.radial_size;
    scratch.radial_length = scratch.angular_length = scratch.row_length = 0.0;
    if (options.include_radial && options.normalize_radial)
        scratch.radial_length = normalise(radial, context.radial_size);
    if (options.include_angular && options.normalize_angular) scratch.angular_length = normalise(angular, angular_size);
    if (keep_blocks) {
        grow(scratch.blocks_normalised, context.feature_count);
        std::copy_n(out_row, context.feature_count, scratch.blocks_normalised.begin());
    }
    if (options.super_vector) {
        scale(radial, context.radial_size, std::sqrt(options.radial_weight));
        scale(angular, angular_size, std::sqrt(options.angular_weight));
        scratch.row_length = normalise(out_row, context.feature_count);
    }
}

// The derivative of finish_row applied to a tangent of the raw row (`reverse` false), or its transpose applied
// to a gradient with respect to the finished row (`reverse` true), in place. `row` is the finished row.
void through_normalisations(const C00psContext& context, const C00psScratch& scratch, const double* row, double* v,
                            bool reverse) {
    const C00PSMlffOptions& options = context.options;
    const int64_t radial_size = context.radial_size;
    const int64_t angular_size = context.feature_count - radial_size;
    const double* blocks = scratch.blocks_normalised.data();
    auto blocks_step = [&] {
        if (scratch.radial_length > 0.0) project_normalisation(v, blocks, radial_size, scratch.radial_length);
        if (scratch.angular_length > 0.0)
            project_normalisation(v + radial_size, blocks + radial_size, angular_size, scratch.angular_length);
    };
    auto super_step = [&] {
        if (!options.super_vector) return;
        if (reverse && scratch.row_length > 0.0)
            project_normalisation(v, row, context.feature_count, scratch.row_length);
        scale(v, radial_size, std::sqrt(options.radial_weight));
        scale(v + radial_size, angular_size, std::sqrt(options.angular_weight));
        if (!reverse && scratch.row_length > 0.0)
            project_normalisation(v, row, context.feature_count, scratch.row_length);
    };
    if (reverse) {
        super_step();
        blocks_step();
    } else {
        blocks_step();
        super_step();
    }
}

bool any_normalisation(const C00PSMlffOptions& options) {
    return options.normalize_radial || options.normalize_angular || options.super_vector;
}

}  // namespace

void compute_c00ps_centre(const C00psContext& context, const NeighborList& list, int64_t row,
                          const int32_t* atom_species, C00psScratch& scratch, double* out_row) {
    if (raw_row(context, list, row, atom_species, scratch, out_row, false) == 0) return;
    finish_row(context, scratch, out_row, false);
}

void c00ps_centre_jacobian(const C00psContext& context, const NeighborList& list, int64_t row,
                           const int32_t* atom_species, C00psScratch& s, double* out_row, double* pair_derivatives) {
    const int64_t features = context.feature_count;
    const int64_t count = raw_row(context, list, row, atom_species, s, out_row, true);
    if (count == 0) return;
    const C00PSMlffOptions& options = context.options;
    const int64_t harmonic_rows = static_cast<int64_t>(options.l_max + 1) * (options.l_max + 1);
    for (int64_t k = 0; k < count; ++k) {
        const double unit[3] = {s.ux[k], s.uy[k], s.uz[k]};
        double* tangents = pair_derivatives + 3 * s.entries[k] * features;
        const int32_t species = s.species[k];
        if (options.include_radial) {
            const int64_t per_species = context.basis.counts[0];
            for (int64_t n = 0; n < per_species; ++n) {
                const double slope = s.radial_slopes[n * count + k] / kTwoSqrtPi;
                for (int a = 0; a < 3; ++a) tangents[a * features + species * per_species + n] += slope * unit[a];
            }
        }
        if (!options.include_angular) continue;
        for (int l = 0; l <= options.l_max; ++l) {
            const int64_t per_species = context.basis.counts[l];
            const int64_t a = context.channels[l];
            const int64_t channel0 = species * per_species;
            const double factor = context.harmonic_factor[l];
            const double* coefficients = &s.coefficients[context.coefficient_start[l]];
            const bool skip_own = alone(context, s, species);
            for (int64_t n = 0; n < per_species; ++n) {
                const int64_t i = channel0 + n;
                const double g = s.radial[(context.basis.first[l] + n) * count + k];
                const double slope = s.radial_slopes[(context.basis.first[l] + n) * count + k];
                for (int m = 0; m <= 2 * l; ++m) {
                    const int64_t h = static_cast<int64_t>(l) * l + m;
                    const double across[3] = {g * s.harmonic_gradients[h * count + k],
                                              g * s.harmonic_gradients[(harmonic_rows + h) * count + k],
                                              g * s.harmonic_gradients[(2 * harmonic_rows + h) * count + k]};
                    double d[3];  // d c_lm(i) / d d_k
                    direction_gradient(slope * s.harmonics[h * count + k], across, unit, s.r[k], d);
                    const double* c = coefficients + m * a;
                    for (int64_t j = 0; j < a; ++j) {
                        if (skip_own && j >= channel0 && j < channel0 + per_species) continue;
                        const int64_t pair = j < i ? pair_index(j, i, a) : pair_index(i, j, a);
                        const int64_t column = context.block_start[l] + pair;
                        const double weight = (j == i ? 2.0 : 1.0) * factor * c[j];
                        for (int axis = 0; axis < 3; ++axis) tangents[axis * features + column] += weight * d[axis];
                    }
                }
            }
            if (options.exclude_self_interaction && !skip_own) {
                const double self = factor * (2.0 * l + 1.0) / kFourPi;
                const double* g = &s.radial[context.basis.first[l] * count];
                const double* slope = &s.radial_slopes[context.basis.first[l] * count];
                for (int64_t n = 0; n < per_species; ++n)
                    for (int64_t other = n; other < per_species; ++other) {
                        const double change = self * (slope[n * count + k] * g[other * count + k] +
                                                      g[n * count + k] * slope[other * count + k]);
                        const int64_t column = context.block_start[l] + pair_index(channel0 + n, channel0 + other, a);
                        for (int axis = 0; axis < 3; ++axis) tangents[axis * features + column] -= change * unit[axis];
                    }
            }
        }
    }

    finish_row(context, s, out_row, true);
    if (any_normalisation(options))
        for (int64_t k = 0; k < count; ++k)
            for (int axis = 0; axis < 3; ++axis)
                through_normalisations(context, s, out_row, pair_derivatives + (3 * s.entries[k] + axis) * features,
                                       false);
}

void c00ps_centre_backward(const C00psContext& context, const NeighborList& list, int64_t row,
                           const int32_t* atom_species, C00psScratch& s, const double* dl_dx, double* pair_gradients) {
    const int64_t features = context.feature_count;
    grow(s.cotangent, 2 * features);
    double* finished = s.cotangent.data() + features;  // the row itself, which the normalisations need
    const int64_t count = raw_row(context, list, row, atom_species, s, finished, true);
    if (count == 0) return;
    finish_row(context, s, finished, true);
    double* cotangent = s.cotangent.data();
    std::copy_n(dl_dx, features, cotangent);
    const C00PSMlffOptions& options = context.options;
    if (any_normalisation(options)) through_normalisations(context, s, finished, cotangent, true);

    if (options.include_radial) {
        const int64_t per_species = context.basis.counts[0];
        for (int64_t k = 0; k < count; ++k) {
            double along = 0.0;
            for (int64_t n = 0; n < per_species; ++n)
                along += cotangent[s.species[k] * per_species + n] * s.radial_slopes[n * count + k];
            along /= kTwoSqrtPi;
            double* target = pair_gradients + 3 * s.entries[k];
            target[0] += along * s.ux[k];
            target[1] += along * s.uy[k];
            target[2] += along * s.uz[k];
        }
    }
    if (!options.include_angular) return;

    const int64_t harmonic_rows = static_cast<int64_t>(options.l_max + 1) * (options.l_max + 1);
    for (int l = 0; l <= options.l_max; ++l) {
        const int64_t per_species = context.basis.counts[l];
        const int64_t a = context.channels[l];
        const double factor = context.harmonic_factor[l];
        const double* block = cotangent + context.block_start[l];
        // W = dL/d(pair) as a symmetric a x a matrix, the diagonal doubled: sum over pairs i <= j of
        // dL/dp(i, j) (x_i y_j + y_i x_j) is then x^T W y.
        grow(s.pair_weights, a * a);
        double* weights = s.pair_weights.data();
        for (int64_t i = 0; i < a; ++i) {
            weights[i * a + i] = 2.0 * block[pair_index(i, i, a)];
            for (int64_t j = i + 1; j < a; ++j) weights[i * a + j] = weights[j * a + i] = block[pair_index(i, j, a)];
        }
        for (int32_t species = 0; species < context.species_count; ++species) {
            if (!alone(context, s, species)) continue;
            for (int64_t i = species * per_species; i < (species + 1) * per_species; ++i)
                std::fill_n(weights + i * a + species * per_species, per_species, 0.0);
        }
        // gamma_m(i) = factor * sum_j W(i, j) c_lm(j) = dL/dc_lm(i).
        const double* coefficients = &s.coefficients[context.coefficient_start[l]];
        grow(s.gammas, (2 * l + 1) * a);
        double* gammas = s.gammas.data();
        for (int m = 0; m <= 2 * l; ++m)
            for (int64_t i = 0; i < a; ++i) {
                double sum = 0.0;
                for (int64_t j = 0; j < a; ++j) sum += weights[i * a + j] * coefficients[m * a + j];
                gammas[m * a + i] = factor * sum;
            }
        const double self = factor * (2.0 * l + 1.0) / kFourPi;
        const double* g = &s.radial[context.basis.first[l] * count];
        const double* slope = &s.radial_slopes[context.basis.first[l] * count];
        for (int64_t k = 0; k < count; ++k) {
            const int64_t channel0 = s.species[k] * per_species;
            double along = 0.0;
            double across[3] = {0.0, 0.0, 0.0};
            for (int m = 0; m <= 2 * l; ++m) {
                const int64_t h = static_cast<int64_t>(l) * l + m;
                double value_weight = 0.0, slope_weight = 0.0;
                for (int64_t n = 0; n < per_species; ++n) {
                    value_weight += gammas[m * a + channel0 + n] * g[n * count + k];
                    slope_weight += gammas[m * a + channel0 + n] * slope[n * count + k];
                }
                along += slope_weight * s.harmonics[h * count + k];
                for (int axis = 0; axis < 3; ++axis)
                    across[axis] += value_weight * s.harmonic_gradients[(axis * harmonic_rows + h) * count + k];
            }
            if (options.exclude_self_interaction && !alone(context, s, s.species[k]))
                for (int64_t n = 0; n < per_species; ++n)
                    for (int64_t other = 0; other < per_species; ++other)
                        along -= self * weights[(channel0 + n) * a + channel0 + other] * slope[n * count + k] *
                                 g[other * count + k];
            const double unit[3] = {s.ux[k], s.uy[k], s.uz[k]};
            double gradient[3];
            direction_gradient(along, across, unit, s.r[k], gradient);
            double* target = pair_gradients + 3 * s.entries[k];
            for (int axis = 0; axis < 3; ++axis) target[axis] += gradient[axis];
        }
    }
}

}  // namespace korvex
