/*
 * Builds a radial basis of spherical Bessel functions j_l(k r) times a cutoff, with each wave
 * number k = z / r_cut taken from a zero z of j_l found by scanning for sign changes and
 * bisecting. build_c00ps_radial_basis finds n_radial zeros per degree and keeps, per degree, the
 * zeros not above the smallest n_radial-th zero over all degrees. It lays the functions out flat,
 * degree l occupying [first[l], first[l + 1]), and normalises each one by Gauss-Legendre
 * quadrature. The two evaluators fill that flat layout for degrees up to l_last, and the bessel
 * buffer they receive needs room for l_last + 1 values.
 */
#include "descriptors/c00ps_mlff/radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "math/polynomials.hpp"
#include "math/spherical_bessel.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kScanOrigin = 1e-4;
constexpr double kScanStep = 0.39269908169872414;    // pi / 8: zeros of j_l lie about pi apart
constexpr double kFirstScanPoint = 0.39279908169872413;  // origin + step
// 64 halvings shrink a pi / 8 bracket far below double spacing, so the result is limited by
// rounding rather than by the step count.
constexpr int kBisections = 64;
constexpr int kQuadraturePoints = 240;

// j_l alone, through the stable evaluation of j_0 .. j_l.
class BesselOfDegree {
public:
    // spherical_bessel_j fills j_0 .. j_l, so the buffer holds l + 1 values although only the last
    // is returned.
    explicit BesselOfDegree(int l) : l_(l), values_(static_cast<size_t>(l) + 1) {}
    double operator()(double x) {
        spherical_bessel_j(l_, x, values_.data());
        return values_[l_];
    }

private:
    int l_;
    std::vector<double> values_;
};

// Keeps j(low) and j(high) of opposite sign or one of them zero; the <= test moves high onto a
// middle that is exactly zero, so an exact root is kept.
double bisect(BesselOfDegree& j, double low, double high) {
    double value_low = j(low);
    for (int step = 0; step < kBisections; ++step) {
        const double middle = 0.5 * (low + high);
        const double value_middle = j(middle);
        if (value_low * value_middle <= 0.0) {
            high = middle;
        } else {
            low = middle;
            value_low = value_middle;
        }
    }
    return 0.5 * (low + high);
}

}  // namespace

std::vector<double> spherical_bessel_zeros(int l, int count) {
    std::vector<double> zeros;
    if (count <= 0) return zeros;
    zeros.reserve(static_cast<size_t>(count));
    BesselOfDegree j(l);
    // Scan bound with margin beyond the count-th zero, e.g. l = 2, count = 3 stops at 13 pi, about
    // 40.8; if fewer zeros are found the shorter vector is returned and the basis builder throws.
    const double end = (static_cast<double>(l) + count + 8.0) * kPi;
    // Sign of the last scan value that was not zero. j_l is positive below its first zero, and at high
    // degree its values near the origin underflow to zero: a zero value therefore never opens a bracket
    // by itself, only a change of sign does (an exact zero at a scan point is then the end of the
    // bracket that follows, and bisection converges onto it).
    double last_sign = 1.0;
    double last_point = kScanOrigin;
    for (double g = kFirstScanPoint; g < end; g += kScanStep) {
        const double value = j(g);
        if (value == 0.0) continue;
        if (value * last_sign < 0.0) {
            // After skipped zero values last_point lies further back, and the max narrows the
            // bracket to the last step, whose low end is then the exact zero.
            zeros.push_back(bisect(j, std::max(last_point, g - kScanStep), g));
            if (static_cast<int>(zeros.size()) == count) break;
        }
        last_sign = value > 0.0 ? 1.0 : -1.0;
        last_point = g;
    }
    return zeros;
}

// Codes: 0 is a cosine, 1 a cubic in b that is 1 up to r_cut / 2 (r = 0.75 r_cut gives b = 0 and
// 0.5), 2 a switch from inner to r_cut, and 3 the same switch divided by 1 + (r / 2)^7; other
// codes throw.
double c00ps_cutoff(int code, double r, double r_cut) {
    if (code < 0 || code > 3) throw std::invalid_argument("unknown C00PS-MLFF cutoff function");
    if (r > r_cut) return 0.0;
    if (code == 0) return (std::cos(kPi * r / r_cut) + 1.0) * 0.5;
    if (code == 1) {
        const double b = 4.0 * r / r_cut - 3.0;
        if (b < -1.0) return 1.0;
        return b < 1.0 ? (b * b * b - 3.0 * b + 2.0) * 0.25 : 0.0;
    }
    // inner is r_cut - 0.5, or r_cut / 2 when r_cut <= 0.5; at r = inner gap equals span and the
    // value is span / span = 1, so the switch joins the constant part continuously and reaches 0
    // at r_cut.
    const double inner = r_cut > 0.5 ? r_cut - 0.5 : r_cut * 0.5;
    double value = 1.0;
    if (r > inner) {
        const double outer_square = r_cut * r_cut;
        const double inner_square = inner * inner;
        const double gap = outer_square - r * r;
        const double span = outer_square - inner_square;
        value = (2.0 * r * r + outer_square - 3.0 * inner_square) * gap * gap / (span * span * span);
    }
    if (code == 3) value /= 1.0 + std::pow(0.5 * r, 7);
    return value;
}

// Mirrors c00ps_cutoff branch by branch; code 2 has no damping, so its slope is the switch slope
// alone.
double c00ps_cutoff_slope(int code, double r, double r_cut) {
    if (r > r_cut) return 0.0;
    if (code == 0) return -0.5 * kPi / r_cut * std::sin(kPi * r / r_cut);
    if (code == 1) {
        const double b = 4.0 * r / r_cut - 3.0;
        return b < -1.0 || b >= 1.0 ? 0.0 : 3.0 * (b * b - 1.0) / r_cut;
    }
    const double inner = r_cut > 0.5 ? r_cut - 0.5 : r_cut * 0.5;
    double value = 1.0, slope = 0.0;
    if (r > inner) {
        const double outer_square = r_cut * r_cut;
        const double inner_square = inner * inner;
        const double gap = outer_square - r * r;
        const double span = outer_square - inner_square;
        const double cube = span * span * span;
        const double rise = 2.0 * r * r + outer_square - 3.0 * inner_square;
        value = rise * gap * gap / cube;
        // Derivative of rise * gap^2 with d rise / dr = 4r and d gap / dr = -2r.
        slope = (4.0 * r * gap * gap - 4.0 * r * rise * gap) / cube;
    }
    if (code == 3) {
        const double damping = 1.0 + std::pow(0.5 * r, 7);
        // Quotient rule, with d (r / 2)^7 / dr = 3.5 (r / 2)^6.
        slope = slope / damping - value * 3.5 * std::pow(0.5 * r, 6) / (damping * damping);
    }
    return slope;
}

C00psRadialBasis build_c00ps_radial_basis(double r_cut, int n_radial, int l_max, int cutoff_function) {
    C00psRadialBasis basis;
    basis.r_cut = r_cut;
    basis.cutoff_function = cutoff_function;
    basis.l_max = l_max;
    basis.zeros.reserve(static_cast<size_t>(l_max) + 1);
    double limit = INFINITY;  // the smallest n_radial-th zero over all degrees
    for (int l = 0; l <= l_max; ++l) {
        basis.zeros.push_back(spherical_bessel_zeros(l, n_radial));
        if (static_cast<int>(basis.zeros.back().size()) < n_radial)
            throw std::runtime_error("could not construct C00PS-MLFF radial basis zeros");
        limit = std::min(limit, basis.zeros.back().back());
    }

    basis.first.assign(static_cast<size_t>(l_max) + 2, 0);
    for (int l = 0; l <= l_max; ++l) {
        const auto& zeros = basis.zeros[l];
        const auto within = std::count_if(zeros.begin(), zeros.end(), [&](double z) { return z <= limit; });
        // A degree keeping fewer than two zeros still gets one function. Example, n_radial = 4,
        // l_max = 2: the fourth zeros are about 12.57, 14.07 and 15.51, so limit = 4 pi and counts
        // become 4, 3, 3.
        basis.counts.push_back(within < 2 ? 1 : static_cast<int32_t>(within));
        // Prefix sums, so first[l_max + 1] is the total number of functions.
        basis.first[l + 1] = basis.first[l] + basis.counts[l];
    }

    const QuadratureRule rule = gauss_legendre(kQuadraturePoints);
    std::vector<double> radii(kQuadraturePoints);
    // Maps nodes from [-1, 1] onto [0, r_cut]; the r_cut * 0.5 in the sum is the matching
    // Jacobian.
    for (int m = 0; m < kQuadraturePoints; ++m) radii[m] = (rule.nodes[m] + 1.0) * r_cut * 0.5;
    std::vector<double> bessel(static_cast<size_t>(l_max) + 1);
    for (int l = 0; l <= l_max; ++l) {
        for (int n = 0; n < basis.counts[l]; ++n) {
            const double wave_number = basis.zeros[l][n] / r_cut;
            double sum = 0.0;
            for (int m = 0; m < kQuadraturePoints; ++m) {
                spherical_bessel_j(l, radii[m] * wave_number, bessel.data());
                sum += r_cut * 0.5 * rule.weights[m] * radii[m] * radii[m] * bessel[l] * bessel[l];
            }
            basis.wave_numbers.push_back(wave_number);
            // Makes the integral of r^2 (j_l(k r) / norm)^2 over [0, r_cut] equal 1, without the
            // cutoff; the values are pushed in the same flat order as first.
            basis.inverse_norms.push_back(1.0 / std::sqrt(sum));
        }
    }
    return basis;
}

void c00ps_radial_values(const C00psRadialBasis& basis, int l_last, double r, double* bessel, double* out) {
    const double cutoff = c00ps_cutoff(basis.cutoff_function, r, basis.r_cut);
    for (int l = 0; l <= l_last; ++l) {
        for (int64_t i = basis.first[l]; i < basis.first[l + 1]; ++i) {
            spherical_bessel_j(l, r * basis.wave_numbers[i], bessel);
            out[i] = cutoff * bessel[l] * basis.inverse_norms[i];
        }
    }
}

void c00ps_radial_values_and_slopes(const C00psRadialBasis& basis, int l_last, double r, double* bessel, double* out,
                                    double* slopes) {
    const double cutoff = c00ps_cutoff(basis.cutoff_function, r, basis.r_cut);
    const double cutoff_slope = c00ps_cutoff_slope(basis.cutoff_function, r, basis.r_cut);
    for (int l = 0; l <= l_last; ++l) {
        for (int64_t i = basis.first[l]; i < basis.first[l + 1]; ++i) {
            const double k = basis.wave_numbers[i];
            const double x = r * k;
            double value, bessel_slope;
            if (l == 0) {
                spherical_bessel_j(1, x, bessel);
                bessel_slope = -bessel[1];
                spherical_bessel_j(0, x, bessel);  // alone, as the values take it
                value = bessel[0];
            } else {
                spherical_bessel_j(l, x, bessel);
                value = bessel[l];
                // j_l' = j_{l-1} - (l + 1) j_l / x from the same call; near the origin the two terms cancel
                // by only about half.
                bessel_slope = bessel[l - 1] - (l + 1.0) * value / x;
            }
            out[i] = cutoff * value * basis.inverse_norms[i];
            // Product rule on cutoff * j_l(k r), with the chain factor k on the Bessel slope.
            slopes[i] = (cutoff_slope * value + cutoff * bessel_slope * k) * basis.inverse_norms[i];
        }
    }
}

}  // namespace korvex
