#include "math/spherical_bessel.hpp"

#include <algorithm>
#include <cmath>

namespace korvex {

namespace {

// Below this argument the power series converges in a few terms for every degree.
constexpr double kSeriesLimit = 1e-3;
constexpr double kRescaleAbove = 1e250;

// x^l / (2l + 1)!! * sum_k (sign * x^2 / 2)^k / (k! (2l + 3)(2l + 5)...(2l + 2k + 1)).
// sign -1 gives j_l, +1 gives i_l.
double small_argument_series(int l, double x, double sign) {
    double leading = 1.0;
    for (int k = 1; k <= l; ++k) leading *= x / (2.0 * k + 1.0);
    const double half_square = 0.5 * x * x * sign;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 60 && std::fabs(term) > 1e-17 * std::fabs(sum); ++k) {
        term *= half_square / (k * (2.0 * l + 2.0 * k + 1.0));
        sum += term;
    }
    return leading * sum;
}

// Start of Miller's recurrence: far enough above l_max and x that the wanted solution dominates.
int miller_start(int l_max, double x) {
    return l_max + 20 + static_cast<int>(std::sqrt(160.0 * (l_max + x + 1.0)));
}

// Runs f_{l-1} = (2l + 1) / x * f_l -/+ f_{l+1} down from the start, keeping f_0 .. f_l_max in out;
// returns f_0 and f_1 of the same (unnormalised) solution.
template <int Sign>
void downward(int l_max, double x, double* out, double& f0, double& f1) {
    const int start = miller_start(l_max, x);
    const double inverse = 1.0 / x;
    double above = 0.0;
    double current = 1e-300;
    for (int l = start; l >= 1; --l) {
        const double below = (2.0 * l + 1.0) * inverse * current + Sign * above;
        above = current;
        current = below;
        if (l - 1 <= l_max) out[l - 1] = current;
        if (std::fabs(current) > kRescaleAbove) {
            const double factor = 1.0 / std::fabs(current);
            current *= factor;
            above *= factor;
            for (int k = l - 1; k <= l_max; ++k)
                if (k >= 0) out[k] *= factor;
        }
    }
    f0 = out[0];
    f1 = l_max >= 1 ? out[1] : above;
}

}  // namespace

void spherical_bessel_j(int l_max, double x, double* out) {
    if (l_max < 0) return;
    if (x < kSeriesLimit) {
        for (int l = 0; l <= l_max; ++l) out[l] = small_argument_series(l, x, -1.0);
        return;
    }
    const double sine = std::sin(x);
    const double cosine = std::cos(x);
    // Below 1 the closed form of j_1 cancels; the series does not.
    const double j0 = x < 1.0 ? small_argument_series(0, x, -1.0) : sine / x;
    const double j1 = x < 1.0 ? small_argument_series(1, x, -1.0) : sine / (x * x) - cosine / x;
    if (x > l_max) {
        // Upward recurrence is stable while the degree stays below the argument.
        out[0] = j0;
        if (l_max >= 1) out[1] = j1;
        const double inverse = 1.0 / x;
        for (int l = 1; l < l_max; ++l) out[l + 1] = (2.0 * l + 1.0) * inverse * out[l] - out[l - 1];
        return;
    }
    double f0 = 0.0;
    double f1 = 0.0;
    downward<-1>(l_max, x, out, f0, f1);
    // Normalise on whichever of j_0 and j_1 is farther from a zero.
    const double scale = std::fabs(j0) >= std::fabs(j1) ? j0 / f0 : j1 / f1;
    for (int l = 2; l <= l_max; ++l) out[l] *= scale;
    out[0] = j0;
    if (l_max >= 1) out[1] = j1;
}

void scaled_modified_spherical_bessel_i(int l_max, double x, double* out) {
    if (l_max < 0) return;
    if (x < kSeriesLimit) {
        const double damping = std::exp(-x);
        for (int l = 0; l <= l_max; ++l) out[l] = damping * small_argument_series(l, x, 1.0);
        return;
    }
    // exp(-x) i_0(x) = (1 - exp(-2x)) / (2x)
    const double i0 = -std::expm1(-2.0 * x) / (2.0 * x);
    if (x > 2.0 * (l_max + 1.0) * (l_max + 1.0) + 50.0) {
        // Far beyond the degree: the terminating expansion
        // exp(-x) i_l(x) = [sum_k (-1)^k c_k - (-1)^l exp(-2x) sum_k c_k] / (2x), c_k = (l+k)! / (k! (l-k)! (2x)^k),
        // has small, decreasing terms.
        const double decay = std::exp(-2.0 * x);
        for (int l = 0; l <= l_max; ++l) {
            double coefficient = 1.0;
            double alternating = 1.0;
            double plain = 1.0;
            for (int k = 1; k <= l; ++k) {
                coefficient *= (l + k) * (l - k + 1.0) / (k * 2.0 * x);
                alternating += (k % 2 ? -coefficient : coefficient);
                plain += coefficient;
            }
            out[l] = (alternating - (l % 2 ? -1.0 : 1.0) * decay * plain) / (2.0 * x);
        }
        return;
    }
    double f0 = 0.0;
    double f1 = 0.0;
    downward<1>(l_max, x, out, f0, f1);
    const double scale = i0 / f0;
    for (int l = 0; l <= l_max; ++l) out[l] *= scale;
}

}  // namespace korvex
