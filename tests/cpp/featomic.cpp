// Featomic radial basis, harmonics and special functions, and a small evaluation tool through which the
// Python tests compare the special functions with mpmath and SciPy.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/featomic/basis.hpp"
#include "descriptors/featomic/radial_table.hpp"
#include "math/confluent.hpp"
#include "math/polynomials.hpp"
#include "math/spherical_bessel.hpp"

#include "check.hpp"

namespace {

using korvex::testing::expect;
using korvex::testing::message_of;

constexpr double kPi = 3.14159265358979323846;

// Associated-Legendre recursion of the real harmonics written out independently of the shared solid
// harmonics, without the Condon-Shortley phase.
std::vector<double> reference_harmonics(const double* v, int l_max) {
    // A displacement shorter than 1e-6 is treated as the direction (0, 0, 1): cos_t = 1 with the x
    // and y parts zeroed.
    double x = v[0], y = v[1], z = v[2];
    const double rho = std::sqrt(x * x + y * y + z * z);
    double cos_t = 1.0;
    if (rho >= 1e-6) {
        x /= rho;
        y /= rho;
        cos_t = z / rho;
    } else {
        x = y = 0.0;
    }
    const double sin_t = std::hypot(x, y);
    // Triangular storage: (l, m) at l(l + 1)/2 + m for 0 <= m <= l.
    std::vector<double> p((l_max + 1) * (l_max + 2) / 2);
    auto at = [&](int l, int m) -> double& { return p[l * (l + 1) / 2 + m]; };
    // at(0, 0) carries sqrt(2) more than Y_00 = 1 / sqrt(4 pi); the m = 0 outputs divide it back
    // out.
    at(0, 0) = 1.0 / std::sqrt(2.0 * kPi);
    if (l_max >= 1) {
        at(1, 0) = std::sqrt(3.0) * cos_t * at(0, 0);
        at(1, 1) = -std::sqrt(1.5) * sin_t * at(0, 0);
    }
    for (int l = 2; l <= l_max; ++l) {
        for (int m = 0; m <= l - 2; ++m)
            at(l, m) = std::sqrt((4.0 * l * l - 1.0) / (l * l - m * m)) *
                       (cos_t * at(l - 1, m) -
                        std::sqrt(((l - 1.0) * (l - 1.0) - m * m) / (4.0 * (l - 1.0) * (l - 1.0) - 1.0)) * at(l - 2, m));
        at(l, l - 1) = std::sqrt(2.0 * l + 1.0) * cos_t * at(l - 1, l - 1);
        // Each diagonal step brings a minus sign, so at(l, m) carries (-1)^m.
        at(l, l) = -std::sqrt(1.0 + 1.0 / (2.0 * l)) * sin_t * at(l - 1, l - 1);
    }
    std::vector<double> out((l_max + 1) * (l_max + 1));
    // Index l(l + 1) + m: m = 0 at the centre of each degree, cosine parts at positive m and sine
    // parts at negative m.
    for (int l = 0; l <= l_max; ++l) out[l * (l + 1)] = at(l, 0) / std::sqrt(2.0);
    double cos_p = 1.0, sin_p = 0.0;
    // Within 2^-52 of the z axis the azimuth is taken as 0; at(l, m) for m > 0 carries
    // sin(theta)^m there anyway. Trial 1, on the negative z axis, takes this branch.
    if (sin_t > std::ldexp(1.0, -52)) {
        cos_p = x / sin_t;
        sin_p = y / sin_t;
    }
    for (int m = 1; m <= l_max; ++m) {
        // (-1)^m cancels the diagonal signs, leaving no Condon-Shortley phase: for (1, 0, 0),
        // at(1, 1) = -0.4886, so index 3 gets +0.4886.
        const double sign = m % 2 ? -1.0 : 1.0;
        for (int l = m; l <= l_max; ++l) {
            out[l * (l + 1) + m] = sign * std::cos(m * std::atan2(sin_p, cos_p)) * at(l, m);
            out[l * (l + 1) - m] = sign * std::sin(m * std::atan2(sin_p, cos_p)) * at(l, m);
        }
    }
    return out;
}

void harmonics_match_reference() {
    std::mt19937 generator(7);
    std::normal_distribution<double> normal;
    double worst = 0.0;
    // 121 = (10 + 1)^2 values for l_max = 10.
    std::vector<double> values(121);
    for (int trial = 0; trial < 50; ++trial) {
        double v[3] = {normal(generator), normal(generator), normal(generator)};
        // Two fixed trials cover the zero vector and the negative z axis, where the azimuth is
        // undefined; the other 48 draw normal coordinates from a fixed seed.
        if (trial == 0) v[0] = v[1] = v[2] = 0.0;
        if (trial == 1) v[0] = v[1] = 0.0, v[2] = -2.0;
        korvex::featomic_spherical_harmonics(v, 10, values.data());
        const std::vector<double> reference = reference_harmonics(v, 10);
        for (size_t k = 0; k < reference.size(); ++k) worst = std::max(worst, std::fabs(values[k] - reference[k]));
    }
    expect(worst < 1e-12, "Featomic harmonics agree with the Legendre recursion, worst " + std::to_string(worst));
    const double zero[3] = {0.0, 0.0, 0.0};
    korvex::featomic_spherical_harmonics(zero, 3, values.data());
    // Expects Y_00 = 1 / sqrt(4 pi) at index 0, Y_20 of (0, 0, 1) = sqrt(5 / (4 pi)) at index 6,
    // and exactly zero at index 5, an l = 2, |m| = 1 entry.
    expect(std::fabs(values[0] - 0.5 / std::sqrt(kPi)) < 1e-15 && std::fabs(values[6] - std::sqrt(5.0 / (4 * kPi))) < 1e-14 &&
               values[5] == 0.0,
           "zero vector gives the harmonics of (0, 0, 1)");
}

// sum_k T[k][n] r^k exp(-r^2 / (2 sigma_k^2)): the orthonormal radial function n at r.
double basis_function(const korvex::FeatomicRadialBasis& basis, int n, double r) {
    double value = 0.0;
    // transform is read as row k, column n, with n_count columns.
    for (int k = 0; k < basis.n_count; ++k)
        value += basis.transform[k * basis.n_count + n] * std::pow(r, k) * std::exp(-r * r * basis.inv_two_sigma2[k]);
    return value;
}

void radial_basis_is_orthonormal_and_integrals_match_quadrature() {
    const korvex::FeatomicRadialBasis basis = korvex::build_featomic_radial_basis(7, 4.5, 0);
    // 400 nodes mapped from [-1, 1] onto [0, upper] by r = (upper / 2)(node + 1), so each weight
    // is scaled by upper / 2.
    const korvex::QuadratureRule rule = korvex::gauss_legendre(400);
    const double upper = 40.0;
    double worst = 0.0;
    for (int n = 0; n < 7; ++n)
        for (int m = 0; m < 7; ++m) {
            double integral = 0.0;
            for (size_t q = 0; q < rule.nodes.size(); ++q) {
                const double r = 0.5 * upper * (rule.nodes[q] + 1.0);
                integral += 0.5 * upper * rule.weights[q] * r * r * basis_function(basis, n, r) * basis_function(basis, m, r);
            }
            // Compares the Gram matrix of the seven functions with the identity, entry by entry.
            worst = std::max(worst, std::fabs(integral - (n == m ? 1.0 : 0.0)));
        }
    expect(worst < 1e-9, "radial basis is orthonormal, worst " + std::to_string(worst));

    // The density of a normalised Gaussian at distance r, projected on channel l:
    // 4 pi (pi sigma^2)^(-3/4) exp(-(r^2 + x^2) / (2 sigma^2)) i_l(r x / sigma^2).
    const double sigma = 0.3;
    korvex::RadialIntegralScratch scratch;
    std::vector<double> values(7), bessel(8);
    worst = 0.0;
    for (int l : {0, 1, 3, 6})
        for (double r : {0.0, 0.7, 2.9, 4.4}) {
            const korvex::FeatomicRadialBasis channel = korvex::build_featomic_radial_basis(7, 4.5, l);
            korvex::featomic_radial_integral(channel, r, l, sigma, scratch, values.data());
            for (int n = 0; n < 7; ++n) {
                double integral = 0.0;
                for (size_t q = 0; q < rule.nodes.size(); ++q) {
                    // This quadrature covers only [0, 10], half-width 5.
                    const double x = 0.5 * 10.0 * (rule.nodes[q] + 1.0);
                    const double argument = r * x / (sigma * sigma);
                    korvex::scaled_modified_spherical_bessel_i(l, argument, bessel.data());
                    // The scaled Bessel value exp(-a) i_l(a), a = r x / sigma^2, absorbs part of
                    // the exponent: since r^2 + x^2 = (r - x)^2 + 2 r x, what remains is exp(-(r -
                    // x)^2 / (2 sigma^2)). At r = x = 2.9, a = 8.41 / 0.09 = 93.4 yet the
                    // remaining exponent is 0.
                    const double density = 4.0 * kPi * std::pow(kPi * sigma * sigma, -0.75) *
                                           std::exp(-(r - x) * (r - x) / (2 * sigma * sigma)) * bessel[l];
                    integral += 5.0 * rule.weights[q] * x * x * basis_function(channel, n, x) * density;
                }
                worst = std::max(worst, std::fabs(values[n] - integral));
            }
        }
    expect(worst < 1e-9, "radial integrals agree with quadrature, worst " + std::to_string(worst));

    const korvex::FeatomicRadialBasis one = korvex::build_featomic_radial_basis(1, 3.0, 0);
    // Norm of exp(-r^2 / (2 sigma^2)) at sigma = 3: the integral of r^2 exp(-r^2 / 9) over r >= 0
    // is 27 Gamma(1.5) / 2, so N_0 = sqrt(2 / (27 * 0.8862)) = 0.2891.
    const double norm = std::sqrt(2.0 / (std::pow(3.0, 3.0) * std::tgamma(1.5)));
    expect(one.sigma[0] == 3.0 && std::fabs(one.transform[0] - norm) < 1e-14 * norm, "one function: T = [[N_0]]");
    // message_of returns an empty string when nothing throws, so a build that succeeds fails this
    // check.
    expect(message_of([] { korvex::build_featomic_radial_basis(172, 5.0, 0); }) ==
               "Featomic radial basis is numerically singular",
           "172 radial functions overflow Gamma");
}

void failed_cache_build_installs_nothing() {
    korvex::FeatomicBasisCache cache;
    // max_angular 2 gives one basis for each of l = 0, 1, 2.
    expect(cache.update(4, 2, 5.0).size() == 3, "cache builds l = 0 ... 2");
    // Gamma((n + l + 3) / 2) overflows near l = 340: the build fails part way through the channels.
    for (int attempt = 0; attempt < 2; ++attempt)
        expect(message_of([&] { cache.update(4, 400, 5.0); }) == "Featomic radial basis is numerically singular",
               "a failing build fails again rather than returning a short list");
    // The first call checks the count and the second the degree of the last basis, both after the
    // failed builds.
    expect(cache.update(4, 2, 5.0).size() == 3 && cache.update(4, 2, 5.0)[2].l == 2, "cache rebuilt after a failure");
}

// The interpolated integrals against the exact ones at random distances, over widths whose exact integrals take
// every path (series, large-z sum) and bases from one to thirteen functions. The exact values carry the rounding
// of their orthonormalisation, about 1e-16 of sum_k |T[k][n]| |I_k|, which for large bases exceeds 1e-13 of the
// channel's largest value: the table may differ from them by a small multiple of that.
void radial_table_matches_exact_integrals() {
    struct Case {
        double width, radius;
        int max_radial, max_angular;
    };
    std::mt19937 generator(3);
    korvex::RadialIntegralScratch scratch;
    double worst = 0.0;
    for (const Case& c : {Case{0.2, 5.0, 6, 6}, Case{0.35, 6.0, 6, 4}, Case{0.5, 4.0, 12, 8}, Case{1.0, 5.0, 6, 6},
                          Case{0.05, 3.0, 3, 2}, Case{2.5, 6.0, 8, 3}, Case{0.5, 0.4, 0, 2}}) {
        korvex::FeatomicBasisCache cache;
        const std::vector<korvex::FeatomicRadialBasis>& bases = cache.update(c.max_radial, c.max_angular, c.radius);
        const korvex::FeatomicRadialTable table(bases, c.width, c.radius);
        // n radial functions per l; each distance has width = (max_angular + 1) n values, ordered
        // by l, then by function.
        const int n = c.max_radial + 1, width = (c.max_angular + 1) * n;
        std::uniform_real_distribution<double> uniform(0.0, c.radius);
        // Both ends of [0, radius] are checked, plus 400 uniform draws from a fixed seed.
        std::vector<double> r{0.0, c.radius};
        for (int q = 0; q < 400; ++q) r.push_back(uniform(generator));
        std::vector<double> interpolated(r.size() * width), exact(r.size() * width), rounding(r.size() * width, 0.0);
        table.evaluate(r.data(), static_cast<int64_t>(r.size()), c.max_angular, interpolated.data());
        for (size_t e = 0; e < r.size(); ++e)
            for (int l = 0; l <= c.max_angular; ++l) {
                // After this call scratch.raw holds the unorthonormalised integrals I_k, read
                // below before the next call overwrites them.
                korvex::featomic_radial_integral(bases[l], r[e], l, c.width, scratch, exact.data() + e * width + l * n);
                for (int k = 0; k < n; ++k)
                    for (int m = 0; m < n; ++m)
                        rounding[e * width + l * n + m] += std::fabs(bases[l].transform[k * n + m] * scratch.raw[k]);
            }
        for (int l = 0; l <= c.max_angular; ++l) {
            double largest = 0.0, largest_rounding = 0.0, error = 0.0;
            for (size_t e = 0; e < r.size(); ++e)
                for (int k = 0; k < n; ++k) {
                    const size_t at = e * width + l * n + k;
                    largest = std::max(largest, std::fabs(exact[at]));
                    largest_rounding = std::max(largest_rounding, rounding[at]);
                    error = std::max(error, std::fabs(exact[at] - interpolated[at]));
                    // The centre itself: exactly zero beyond l = 0, as the exact integrals are.
                    if (e == 0 && l > 0) expect(interpolated[at] == 0.0, "interpolated integrals vanish at r = 0, l > 0");
                }
            // The allowance is 1e-13 of the channel's largest value plus 1e-14 of its largest
            // rounding scale; with largest 1 and rounding 50 it is 1e-13 + 5e-13 = 6e-13. A ratio
            // above 1 for any channel fails the check.
            worst = std::max(worst, error / (1e-13 * largest + 1e-14 * largest_rounding));
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", worst);
    expect(worst <= 1.0, std::string("interpolated radial integrals agree with the exact ones, worst ") + text +
                             " of the allowance");
}

void cutoff_factor_cases() {
    // The checks require the factor to fall from 1 to 0 over the last min(0.5, r_c) before r_c as
    // 0.5 (cos(pi t) + 1), t being the fraction of that stretch covered: r = 4.75, r_c = 5 gives t
    // = 0.5 and the value 1/2.
    expect(korvex::featomic_cutoff_factor(5.0, 5.0) == 0.0 && korvex::featomic_cutoff_factor(4.5, 5.0) == 1.0 &&
               std::fabs(korvex::featomic_cutoff_factor(4.75, 5.0) - 0.5) < 1e-15,
           "cutoff factor: 0 at r_c, 1 at r_c - 0.5, 1/2 midway");
    // With r_c = 0.4 the width is 0.4, so r = 0.1 is a quarter of the way in.
    expect(std::fabs(korvex::featomic_cutoff_factor(0.1, 0.4) - 0.5 * (std::cos(kPi * 0.25) + 1.0)) < 1e-15,
           "below 0.5 the smoothing width is the cutoff itself");
}

}  // namespace

void featomic_special_functions() {
    // Each group records failures through expect, so later groups still run after a failed check.
    harmonics_match_reference();
    radial_basis_is_orthonormal_and_integrals_match_quadrature();
    failed_cache_build_installs_nothing();
    radial_table_matches_exact_integrals();
    cutoff_factor_cases();
}

// `korvex_cpp_tests evaluate hypergeometric_1f1|exponential_integral_e1`: reads one argument tuple per line
// from standard input and prints the value, or the error message, per line.
int evaluate_special_function(const char* name) {
    const bool kummer = std::strcmp(name, "hypergeometric_1f1") == 0;
    // An unknown name goes to standard error and returns 2 before any input is read.
    if (!kummer && std::strcmp(name, "exponential_integral_e1") != 0) {
        std::fprintf(stderr, "unknown function %s\n", name);
        return 2;
    }
    double a = 0.0, b = 0.0, z = 0.0;
    // Reads a, b, z per line for the Kummer function and z alone otherwise; stops at end of input
    // or at the first tuple that does not parse.
    while (kummer ? std::scanf("%lf %lf %lf", &a, &b, &z) == 3 : std::scanf("%lf", &z) == 1) {
        try {
            // %.17g prints enough significant digits to recover each double exactly.
            std::printf("%.17g\n", kummer ? korvex::hypergeometric_1f1(a, b, z) : korvex::exponential_integral_e1(z));
        } catch (const std::exception& error) {
            // The error text takes the value's place, so the caller can match messages such as the
            // overflow of hypergeometric_1f1.
            std::printf("%s\n", error.what());
        }
    }
    return 0;
}
