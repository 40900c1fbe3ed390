#include "descriptors/soap/derivatives.hpp"

#include <algorithm>
#include <cmath>

namespace korvex {

namespace {

// The weighting's slope along |d|, species weight included; zero without a weighting function.
double weight_slope(const SoapOptions& o, const SoapWorkspace& ws, int64_t slot) {
    if (!o.weighting_has_function) return 0.0;
    double slope = radial_weight_derivative(o, ws.distance[slot]);
    if (!o.species_weights.empty()) slope *= o.species_weights[ws.species[slot]];
    return slope;
}

// Primitive factors w A exp(-E d^2) and their slopes (w'/r - 2 E w) A exp(-E d^2), then the transform
// onto the orthonormal functions (pi^(3/2) included).
void gto_entry(const SoapContext& context, double d2, double r, double w, double w_slope, double scale,
               double* raw_value, double* raw_slope, double* value, double* slope) {
    const int n_max = context.n_max;
    const int groups = context.gto.groups;
    const double slope_of_weight = r > kRadialOrigin ? w_slope / r : 0.0;
    for (int l = 0; l < context.degrees; ++l) {
        for (int n = 0; n < n_max; ++n) {
            const size_t lane = (static_cast<size_t>(l) * groups + n / kRowGroup) * kPairBlock + 2 * (n % kRowGroup);
            const double exponent = -context.gto.lane_exponent[lane];
            const double primitive = context.gto.lane_prefactor[lane] * std::exp(-exponent * d2);
            raw_value[n] = scale * w * primitive;
            raw_slope[n] = scale * (slope_of_weight - 2.0 * exponent * w) * primitive;
        }
        const double* beta = context.transform_betas.data() + static_cast<int64_t>(l) * n_max * context.beta_stride;
        double* value_l = value + static_cast<int64_t>(l) * n_max;
        double* slope_l = slope + static_cast<int64_t>(l) * n_max;
        std::fill(value_l, value_l + n_max, 0.0);
        std::fill(slope_l, slope_l + n_max, 0.0);
        for (int n = 0; n < n_max; ++n) {
            const double* row = beta + static_cast<int64_t>(n) * context.beta_stride;
            for (int n2 = 0; n2 < n_max; ++n2) {
                value_l[n2] += row[n2] * raw_value[n];
                slope_l[n2] += row[n2] * raw_slope[n];
            }
        }
    }
}

// The density's radial profiles of one entry on the grid, 4 pi w r^-l K(l, g) and its slope over r,
// projected onto the tabulated functions. d/dr [r^-l K(l)] = r^-l 2a (r_g K(l + 1) - r K(l)), from
// d/dx [x^-l i_l(x)] = x^-l i_(l+1)(x).
void polynomial_entry(const SoapContext& context, double r, double w, double w_slope, double scale,
                      EntryDerivatives& d, double* value, double* slope) {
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
        for (int n = 0; n < n_max; ++n) {
            const double* projector = context.projector.projector.data() + n * points;
            double v = 0.0, s = 0.0;
            for (int64_t g = 0; g < points; ++g) {
                v += projector[g] * value_profile[g];
                s += projector[g] * slope_profile[g];
            }
            value[static_cast<int64_t>(l) * n_max + n] = v;
            slope[static_cast<int64_t>(l) * n_max + n] = s;
        }
    }
}

}  // namespace

void differentiate_entries(const SoapContext& context, const SoapWorkspace& ws, double scale,
                           EntryDerivatives& d) {
    const SoapOptions& o = context.options;
    const int64_t slots = static_cast<int64_t>(ws.x.size());
    const int64_t harmonics = context.harmonics;
    const int64_t radial = static_cast<int64_t>(context.degrees) * context.n_max;
    d.slots = slots;
    d.harmonics.resize(static_cast<size_t>(harmonics * slots));
    d.gradients.resize(static_cast<size_t>(3 * harmonics * slots));
    d.value.assign(static_cast<size_t>(slots * radial), 0.0);
    d.slope.assign(static_cast<size_t>(slots * radial), 0.0);
    solid_harmonic_gradient_rows(context.harmonic_tables, ws.x.data(), ws.y.data(), ws.z.data(), ws.squared.data(),
                                 slots, d.harmonics.data(), d.gradients.data(), slots);

    std::vector<double>& raw = d.profile;  // Gaussian-type: the primitives' two rows of one degree
    if (context.polynomial) {
        d.kernel.resize(static_cast<size_t>(context.degrees + 1) * o.radial_grid.size());
        d.profile.resize(2 * o.radial_grid.size());
    } else {
        raw.resize(2 * static_cast<size_t>(context.n_max));
    }
    for (int64_t p = 0; p < slots; ++p) {
        if (fixed_slot(ws, p)) continue;
        const double w = ws.weight[p], w_slope = weight_slope(o, ws, p);
        if (w == 0.0 && w_slope == 0.0) continue;
        double* value = d.value.data() + p * radial;
        double* slope = d.slope.data() + p * radial;
        if (context.polynomial)
            polynomial_entry(context, ws.distance[p], w, w_slope, scale, d, value, slope);
        else
            gto_entry(context, ws.squared[p], ws.distance[p], w, w_slope, scale, raw.data(),
                      raw.data() + context.n_max, value, slope);
    }
}

}  // namespace korvex
