#include "descriptors/c00ps_mlff/kernel.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked_size.hpp"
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

void normalise(double* values, int64_t count) {
    const double sum = squared_length(values, count);
    if (std::isfinite(sum)) {
        if (sum > kNegligible) scale(values, count, 1.0 / std::sqrt(sum));
        return;
    }
    // Squares beyond the double range (a block weight near its maximum): the length is taken relative to the
    // largest value, so the row keeps its direction instead of collapsing to zeros.
    double largest = 0.0;
    for (int64_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(values[i]));
    if (!std::isfinite(largest)) return;  // refused as a non-finite result
    scale(values, count, 1.0 / largest);
    scale(values, count, 1.0 / std::sqrt(squared_length(values, count)));
}

// Entries of one centre handled together: scratch grows with this, not with the centre's neighbour count.
constexpr int64_t kBlockEntries = 4096;

// Keeps the entries [begin, end) of a centre that are not the centre itself, counting them per species;
// returns their count.
int64_t gather(const NeighborList& list, int64_t begin, int64_t end, const int32_t* atom_species, C00psScratch& s) {
    const int64_t capacity = end - begin;
    for (auto* values : {&s.x, &s.y, &s.z, &s.r, &s.ux, &s.uy, &s.uz}) grow(*values, capacity);
    grow(s.species, capacity);
    int64_t count = 0;
    for (int64_t e = begin; e < end; ++e) {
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
        ++count;
    }
    return count;
}

// scratch.radial[f * count + k] = g of function f at neighbour k, for every function of degrees 0 .. l_last.
void evaluate_radial(const C00psContext& context, int64_t count, C00psScratch& s) {
    const int64_t functions = context.basis.function_count(context.l_last + 1);
    grow(s.radial, functions * count);
    grow(s.radial_point, functions);
    grow(s.bessel, context.l_last + 1);
    for (int64_t k = 0; k < count; ++k) {
        c00ps_radial_values(context.basis, context.l_last, s.r[k], s.bessel.data(), s.radial_point.data());
        for (int64_t f = 0; f < functions; ++f) s.radial[f * count + k] = s.radial_point[f];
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

// Adds the gathered neighbours to the expansion coefficients c_lm (zeroed by the caller).
void add_to_coefficients(const C00psContext& context, int64_t count, C00psScratch& s) {
    const int l_max = context.options.l_max;
    const int64_t harmonic_rows = static_cast<int64_t>(l_max + 1) * (l_max + 1);
    grow(s.harmonics, harmonic_rows * count);
    grow(s.ones, count);
    std::fill_n(s.ones.begin(), count, 1.0);
    solid_harmonic_rows(context.harmonics, s.ux.data(), s.uy.data(), s.uz.data(), s.ones.data(), count,
                        s.harmonics.data(), count);
    for (int l = 0; l <= l_max; ++l) {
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

// A species seen once forms no pair with itself: its block is zero, not a rounding residue.
void clear_lone_species(const C00psContext& context, const C00psScratch& s, double* row) {
    for (int l = 0; l <= context.options.l_max; ++l) {
        const int64_t per_species = context.basis.counts[l];
        const int64_t a = context.channels[l];
        double* block = row + context.block_start[l];
        for (int32_t species = 0; species < context.species_count; ++species) {
            if (s.species_neighbors[species] != 1) continue;
            for (int64_t n = 0; n < per_species; ++n) {
                const int64_t i = species * per_species + n;
                std::fill_n(block + pair_index(i, i, a), per_species - n, 0.0);
            }
        }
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

void compute_c00ps_centre(const C00psContext& context, const NeighborList& list, int64_t row,
                          const int32_t* atom_species, C00psScratch& scratch, double* out_row) {
    std::fill_n(out_row, context.feature_count, 0.0);
    const C00PSMlffOptions& options = context.options;
    double* radial = out_row;
    double* angular = out_row + context.radial_size;
    const int64_t angular_size = context.feature_count - context.radial_size;
    if (options.include_angular) {
        const int64_t coefficient_count = context.coefficient_start[options.l_max + 1];
        grow(scratch.coefficients, coefficient_count);
        std::fill_n(scratch.coefficients.begin(), coefficient_count, 0.0);
    }
    scratch.species_neighbors.assign(static_cast<size_t>(context.species_count), 0);

    // Entries block by block, each block's neighbours in list order, so every sum runs as over the whole row.
    const int64_t begin = list.begin(row), end = list.end(row);
    int64_t kept = 0, last_count = 0;
    for (int64_t first = begin; first < end; first += kBlockEntries) {
        const int64_t count = gather(list, first, std::min(first + kBlockEntries, end), atom_species, scratch);
        last_count = count;
        if (count == 0) continue;
        kept += count;
        for (int64_t k = 0; k < count; ++k) ++scratch.species_neighbors[scratch.species[k]];
        evaluate_radial(context, count, scratch);
        if (options.include_radial) radial_block(context, count, scratch, radial);
        if (options.include_angular) add_to_coefficients(context, count, scratch);
    }
    if (kept == 0) return;

    if (options.include_radial && options.normalize_radial) normalise(radial, context.radial_size);
    if (options.include_angular) {
        add_coefficient_products(context, scratch, out_row);
        if (options.exclude_self_interaction) {
            if (end - begin <= kBlockEntries) {
                subtract_self_terms(context, last_count, scratch, out_row);  // the one block is still gathered
            } else {
                for (int64_t first = begin; first < end; first += kBlockEntries) {
                    const int64_t count = gather(list, first, std::min(first + kBlockEntries, end), atom_species,
                                                 scratch);
                    if (count == 0) continue;
                    evaluate_radial(context, count, scratch);
                    subtract_self_terms(context, count, scratch, out_row);
                }
            }
            clear_lone_species(context, scratch, out_row);
        }
        for (int l = 0; l <= options.l_max; ++l) {
            const int64_t a = context.channels[l];
            scale(out_row + context.block_start[l], a * (a + 1) / 2, context.harmonic_factor[l]);
        }
        if (options.normalize_angular) normalise(angular, angular_size);
    }
    if (options.super_vector) {
        scale(radial, context.radial_size, std::sqrt(options.radial_weight));
        scale(angular, angular_size, std::sqrt(options.angular_weight));
        normalise(out_row, context.feature_count);
    }
}

}  // namespace korvex
