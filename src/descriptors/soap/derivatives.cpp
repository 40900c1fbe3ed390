#include "descriptors/soap/derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace korvex {

namespace {

// The weighting's slope along |d|, species weight included; zero without a weighting function.
double weight_slope(const SoapOptions& o, const SoapWorkspace& ws, int64_t slot) {
    if (!o.weighting_has_function) return 0.0;
    double slope = radial_weight_derivative(o, ws.distance[slot]);
    if (!o.species_weights.empty()) slope *= o.species_weights[ws.species[slot]];
    return slope;
}

// The orthonormal functions' g and q of every slot: the primitive factors w A exp(-E d^2) from the paired rows
// that the expansion left in the workspace, their slopes (w'/r - 2 E w) A exp(-E d^2), both scaled, then the
// transform (pi^(3/2) included). Loops run over the slots.
__attribute__((target_clones("avx512f", "avx2", "default"))) void gto_rows(const SoapContext& context,
                                                                           const SoapWorkspace& ws,
                                                                           EntryDerivatives& d) {
    const int n_max = context.n_max;
    const int groups = context.gto.groups;
    const int64_t slots = d.slots, pairs = slots / 2;
    const double* scale = d.slot_scale.data();
    const double* relative_slope = d.relative_weight_slope.data();
    double* raw_value = d.raw.data();
    double* raw_slope = d.raw.data() + static_cast<int64_t>(context.degrees) * n_max * slots;
    for (int l = 0; l < context.degrees; ++l)
        for (int n = 0; n < n_max; ++n) {
            const size_t lane = (static_cast<size_t>(l) * groups + n / kRowGroup) * kPairBlock + 2 * (n % kRowGroup);
            const double twice_exponent = -2.0 * context.gto.lane_exponent[lane];
            const double* weighted = ws.radial.data() +
                                     (static_cast<int64_t>(l) * groups + n / kRowGroup) * pairs * kPairBlock +
                                     2 * (n % kRowGroup);
            double* value = raw_value + (static_cast<int64_t>(l) * n_max + n) * slots;
            double* slope = raw_slope + (static_cast<int64_t>(l) * n_max + n) * slots;
            for (int64_t p = 0; p < slots; ++p) {
                const double factor = scale[p] * weighted[p / 2 * kPairBlock + p % 2];
                value[p] = factor;
                slope[p] = (relative_slope[p] - twice_exponent) * factor;
            }
        }
    for (int l = 0; l < context.degrees; ++l) {
        const double* beta = context.transform_betas.data() + static_cast<int64_t>(l) * n_max * context.beta_stride;
        for (int n2 = 0; n2 < n_max; ++n2) {
            double* value = d.value.data() + (static_cast<int64_t>(l) * n_max + n2) * slots;
            double* slope = d.slope.data() + (static_cast<int64_t>(l) * n_max + n2) * slots;
            for (int n = 0; n < n_max; ++n) {
                const double factor = beta[static_cast<int64_t>(n) * context.beta_stride + n2];
                const double* value_n = raw_value + (static_cast<int64_t>(l) * n_max + n) * slots;
                const double* slope_n = raw_slope + (static_cast<int64_t>(l) * n_max + n) * slots;
                for (int64_t p = 0; p < slots; ++p) {
                    value[p] += factor * value_n[p];
                    slope[p] += factor * slope_n[p];
                }
            }
        }
    }
}

// The density's radial profiles of one entry on the grid, 4 pi w r^-l K(l, g) and its slope over r,
// projected onto the tabulated functions. d/dr [r^-l K(l)] = r^-l 2a (r_g K(l + 1) - r K(l)), from
// d/dx [x^-l i_l(x)] = x^-l i_(l+1)(x).
void polynomial_entry(const SoapContext& context, double r, double w, double w_slope, double scale,
                      EntryDerivatives& d, int64_t slot) {
    const std::vector<double>& grid = context.options.radial_grid;
    const int64_t points = static_cast<int64_t>(grid.size());
    const int n_max = context.n_max;
    const double a = context.gaussian_a;
    bessel_gaussian_kernel(r, grid, a, context.degrees, d.kernel.data());
    const bool at_centre = r <= kRadialOrigin;
    const double inverse_r = at_centre ? 0.0 : 1.0 / r;
    double* value_profile = d.profile.data();
    double* slope_profile = d.profile.data() + points;
    double power = kFourPi * scale;  // 4 pi r^-l
    for (int l = 0; l < context.degrees; ++l) {
        if (l > 0) power *= inverse_r;
        const double* kernel_l = d.kernel.data() + l * points;
        const double* kernel_next = kernel_l + points;
        for (int64_t g = 0; g < points; ++g) {
            value_profile[g] = power * w * kernel_l[g];
            // Only the centre's own image and overlapping atoms sit at the origin, where |d| has no slope.
            slope_profile[g] = at_centre ? 0.0
                                         : power * inverse_r *
                                               (w_slope * kernel_l[g] +
                                                w * 2.0 * a * (grid[g] * kernel_next[g] - r * kernel_l[g]));
        }
        double* values = d.projected.data();
        double* slopes = values + n_max;
        project_profiles(context.projector, n_max, value_profile, slope_profile, values, slopes);
        for (int n = 0; n < n_max; ++n) {
            d.value[(static_cast<int64_t>(l) * n_max + n) * d.slots + slot] = values[n];
            d.slope[(static_cast<int64_t>(l) * n_max + n) * d.slots + slot] = slopes[n];
        }
    }
}

// Solves a x = b for each of the `count` right-hand sides (columns of b, rows of `size`), in place, by
// elimination with partial pivoting; `a` is size x size, row-major, and is overwritten.
void solve_in_place(int size, std::vector<double>& a, std::vector<double>& b, int count) {
    for (int column = 0; column < size; ++column) {
        int pivot = column;
        for (int row = column + 1; row < size; ++row)
            if (std::abs(a[row * size + column]) > std::abs(a[pivot * size + column])) pivot = row;
        if (a[pivot * size + column] == 0.0) throw std::logic_error("singular SOAP harmonic ladder fit");
        if (pivot != column) {
            for (int c = 0; c < size; ++c) std::swap(a[column * size + c], a[pivot * size + c]);
            for (int r = 0; r < count; ++r) std::swap(b[column * count + r], b[pivot * count + r]);
        }
        for (int row = column + 1; row < size; ++row) {
            const double ratio = a[row * size + column] / a[column * size + column];
            for (int c = column; c < size; ++c) a[row * size + c] -= ratio * a[column * size + c];
            for (int r = 0; r < count; ++r) b[row * count + r] -= ratio * b[column * count + r];
        }
    }
    for (int column = size - 1; column >= 0; --column)
        for (int r = 0; r < count; ++r) {
            double value = b[column * count + r];
            for (int c = column + 1; c < size; ++c) value -= a[column * size + c] * b[c * count + r];
            b[column * count + r] = value / a[column * size + column];
        }
}

}  // namespace

HarmonicLadder make_harmonic_ladder(const HarmonicTables& tables) {
    const int l_max = tables.l_max;
    const int64_t harmonics = static_cast<int64_t>(l_max + 1) * (l_max + 1);
    // Directions spread at random, radii near 1, where the harmonics of every degree are of comparable size.
    const int points = std::max(1, 2 * l_max - 1);
    std::vector<double> x(points), y(points), z(points), r2(points);
    std::mt19937_64 random(20261215);
    std::normal_distribution<double> normal;
    for (int p = 0; p < points; ++p) {
        const double u = normal(random), v = normal(random), w = normal(random);
        const double radius = (0.75 + 0.5 * (p + 0.5) / points) / std::sqrt(u * u + v * v + w * w);
        x[p] = u * radius, y[p] = v * radius, z[p] = w * radius;
        r2[p] = x[p] * x[p] + y[p] * y[p] + z[p] * z[p];
    }
    std::vector<double> rows(static_cast<size_t>(harmonics * points)), gradients(3 * rows.size());
    solid_harmonic_gradient_rows(tables, x.data(), y.data(), z.data(), r2.data(), points, rows.data(),
                                 gradients.data(), points);

    // Degree by degree, the factors C(a, k, j) of its 2l + 1 harmonics k over the 2l - 1 harmonics j below, from
    // 2l - 1 points; what the fit gives where the exact factor is zero is rounding, orders of magnitude below the
    // others. The harmonics of degree l_max lead to none.
    HarmonicLadder ladder;
    auto add_terms = [&](int first_source, const double* factors, int sources) {
        double largest = 0.0;
        for (int m = 0; m < sources; ++m) largest = std::max(largest, std::abs(factors[m]));
        int terms = 0;
        for (int m = 0; m < sources; ++m) {
            if (std::abs(factors[m]) <= 1e-9 * largest) continue;
            if (++terms > HarmonicLadder::kTerms) throw std::logic_error("internal SOAP harmonic ladder mismatch");
            ladder.source.push_back(first_source + m);
            ladder.factor.push_back(factors[m]);
        }
        for (; terms < HarmonicLadder::kTerms; ++terms) {
            ladder.source.push_back(terms == 0 ? first_source : ladder.source.back());
            ladder.factor.push_back(0.0);
        }
    };
    for (int l = 1; l <= l_max; ++l) {
        const int size = 2 * l - 1, targets = 3 * (2 * l + 1);
        std::vector<double> a(static_cast<size_t>(size * size)), b(static_cast<size_t>(size * targets));
        for (int p = 0; p < size; ++p) {
            for (int j = 0; j < size; ++j) a[p * size + j] = rows[((l - 1) * (l - 1) + j) * points + p];
            for (int axis = 0; axis < 3; ++axis)
                for (int m = 0; m < 2 * l + 1; ++m)
                    b[p * targets + axis * (2 * l + 1) + m] = gradients[(axis * harmonics + l * l + m) * points + p];
        }
        solve_in_place(size, a, b, targets);
        for (int j = 0; j < size; ++j)
            for (int axis = 0; axis < 3; ++axis)
                add_terms(l * l, b.data() + j * targets + axis * (2 * l + 1), 2 * l + 1);
    }
    const double none[1] = {0.0};
    for (int j = 0; j < 2 * l_max + 1; ++j)
        for (int axis = 0; axis < 3; ++axis) add_terms(0, none, 1);
    return ladder;
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // eight-lane values stay inside each clone
// Every (channel, harmonic) row of n_max values of `in` through its degree's matrix of `betas` (n_max rows of
// beta_stride) into `out`, which may be `in`.
__attribute__((target_clones("avx512f", "avx2", "default"))) void transform_rows(
    const SoapContext& context, const std::vector<double>& betas, const double* in, double* out,
    std::vector<double>& scratch) {
    const int n_max = context.n_max;
    const int64_t stride = context.beta_stride;
    scratch.resize(static_cast<size_t>(stride));
    for (int c = 0; c < context.channels; ++c)
        for (int l = 0; l < context.degrees; ++l) {
            const double* beta = betas.data() + static_cast<int64_t>(l) * n_max * stride;
            for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                const int64_t row = (static_cast<int64_t>(c) * context.harmonics + k) * n_max;
                for (int64_t n2 = 0; n2 < stride; n2 += kMaxLanes) {
                    Double8 sum{};
                    for (int n = 0; n < n_max; ++n) sum += in[row + n] * load_lanes<Double8>(beta + n * stride + n2);
                    store_lanes(scratch.data() + n2, sum);
                }
                std::copy(scratch.begin(), scratch.begin() + n_max, out + row);
            }
        }
}
#pragma GCC diagnostic pop

}  // namespace

void carry_adjoint_to_primitives(const SoapContext& context, double* adjoint, std::vector<double>& scratch) {
    transform_rows(context, context.adjoint_betas, adjoint, adjoint, scratch);
}

void carry_tangent_to_orthonormal(const SoapContext& context, const double* tangent, double* out,
                                  std::vector<double>& scratch) {
    transform_rows(context, context.transform_betas, tangent, out, scratch);
}

void primitive_exponent_slopes(const SoapContext& context, int l, double* slopes) {
    for (int n = 0; n < context.n_max; ++n)
        slopes[n] = 2.0 * context.gto.lane_exponent[(static_cast<size_t>(l) * context.gto.groups + n / kRowGroup) *
                                                        kPairBlock +
                                                    2 * (n % kRowGroup)];
}

void primitive_rows(const SoapContext& context, const SoapWorkspace& ws, double* rows) {
    const int n_max = context.n_max;
    const int groups = context.gto.groups;
    const int64_t slots = static_cast<int64_t>(ws.x.size()), pairs = slots / 2;
    for (int l = 0; l < context.degrees; ++l)
        for (int n = 0; n < n_max; ++n) {
            const double* paired = ws.radial.data() +
                                   (static_cast<int64_t>(l) * groups + n / kRowGroup) * pairs * kPairBlock +
                                   2 * (n % kRowGroup);
            double* row = rows + (static_cast<int64_t>(l) * n_max + n) * slots;
            for (int64_t pair = 0; pair < pairs; ++pair) {
                row[2 * pair] = paired[pair * kPairBlock];
                row[2 * pair + 1] = paired[pair * kPairBlock + 1];
            }
        }
    std::fill(rows + primitive_row_count(context, slots) - kMaxLanes, rows + primitive_row_count(context, slots), 0.0);
}

void differentiate_entries(const SoapContext& context, const SoapWorkspace& ws, double scale,
                           RadialFunctions functions, EntryDerivatives& d, const double* kept_rows) {
    const SoapOptions& o = context.options;
    const int64_t slots = static_cast<int64_t>(ws.x.size());
    const int64_t radial = static_cast<int64_t>(context.degrees) * context.n_max;
    d.slots = slots;
    d.functions = context.polynomial ? RadialFunctions::orthonormal : functions;
    const bool primitive = d.functions == RadialFunctions::primitive;
    // The backward kernel reads whole vectors of slots: zeros after the last row.
    if (!primitive) {
        d.value.assign(static_cast<size_t>(slots * radial + kMaxLanes), 0.0);
        d.slope.assign(static_cast<size_t>(slots * radial + kMaxLanes), 0.0);
    }

    if (!context.polynomial) {
        // The expansion's rows carry the weight w: the slopes are taken relative to it, (w'/r) / w. A zero
        // weight has a zero slope wherever the weighting is differentiable. Slots whose block is zero get a
        // zero scale, hence zero rows.
        d.slot_scale.resize(static_cast<size_t>(slots));
        d.relative_weight_slope.resize(static_cast<size_t>(slots));
        for (int64_t p = 0; p < slots; ++p) {
            const double w = ws.weight[p], r = ws.distance[p];
            const bool moves = !fixed_slot(ws, p) && w != 0.0;
            d.slot_scale[p] = moves ? scale : 0.0;
            // Only the centre's own image and overlapping atoms sit at the origin, where |d| has no slope.
            d.relative_weight_slope[p] = moves && r > kRadialOrigin ? weight_slope(o, ws, p) / (r * w) : 0.0;
        }
        if (primitive && kept_rows != nullptr) {
            d.primitives = kept_rows;
        } else if (primitive) {
            d.value.resize(static_cast<size_t>(primitive_row_count(context, slots)));
            primitive_rows(context, ws, d.value.data());
            d.primitives = d.value.data();
        } else {
            d.raw.resize(static_cast<size_t>(2 * slots * radial));
            gto_rows(context, ws, d);
        }
        return;
    }
    d.kernel.resize(static_cast<size_t>(context.degrees + 1) * o.radial_grid.size());
    d.profile.resize(2 * o.radial_grid.size());
    d.projected.resize(2 * static_cast<size_t>(context.n_max));
    for (int64_t p = 0; p < slots; ++p) {
        if (fixed_slot(ws, p)) continue;
        const double w = ws.weight[p], w_slope = weight_slope(o, ws, p);
        if (w == 0.0 && w_slope == 0.0) continue;
        polynomial_entry(context, ws.distance[p], w, w_slope, scale, d, p);
    }
}

}  // namespace korvex
