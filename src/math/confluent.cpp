#include "math/confluent.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEulerGamma = 0.5772156649015329;

// Sign of Gamma(x); lgamma only gives its magnitude. Gamma is negative on (-1, 0), (-3, -2), ...
double gamma_sign(double x) {
    if (x > 0.0) return 1.0;
    return static_cast<long long>(std::floor(x)) % 2 == 0 ? 1.0 : -1.0;
}

// Gamma(numerator) / Gamma(denominator) without overflowing the gamma values themselves.
double gamma_ratio(double numerator, double denominator) {
    return gamma_sign(numerator) * gamma_sign(denominator) *
           std::exp(std::lgamma(numerator) - std::lgamma(denominator));
}

// exp(-f) * M(lambda, b, f) for f > 8.
double kummer_scaled(double lambda, double b, double f) {
    if (f <= std::fabs(b) + 30.0 || lambda < 0.0) {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k <= 500; ++k) {
            term *= (k + lambda - 1.0) * f / ((k + b - 1.0) * k);
            sum += term;
            if (sum != 0.0 && std::fabs(term / sum) < 1e-15) break;
        }
        return std::exp(-f) * sum;
    }
    double p_sum = 1.0, q_sum = 1.0, p = 1.0, q = 1.0;
    for (int k = 1; k <= 30; ++k) {
        p *= (b - lambda + k - 1.0) * (k - lambda) / (k * f);
        q *= -(k + lambda - 1.0) * (k + lambda - b) / (k * f);
        p_sum += p;
        q_sum += q;
    }
    // 1/Gamma(lambda) vanishes at lambda = 0, where lgamma is infinite.
    const double first = lambda == 0.0 ? 0.0 : gamma_ratio(b, lambda) * std::pow(f, lambda - b) * p_sum;
    const double second = gamma_ratio(b, b - lambda) * std::exp(-f) * std::pow(f, -lambda) * std::cos(kPi * lambda) * q_sum;
    return first + second;
}

}  // namespace

double hypergeometric_1f1(double a, double b, double z) {
    if (z < 0.0) {
        const double d = b - a;
        const double f = -z;
        const double nearest = std::nearbyint(d);
        if (d <= 0.0 && std::fabs(d - nearest) <= 1e-12) {
            // M(a, b, z) = e^z M(b - a, b, -z), a polynomial of degree -(b - a).
            const long long degree = -static_cast<long long>(nearest);
            double sum = 1.0, term = 1.0;
            for (long long i = 1; i <= degree; ++i) {
                term *= (i - degree - 1.0) * f / ((i + b - 1.0) * i);
                sum += term;
            }
            return std::exp(z) * sum;
        }
        if (f > 8.0) {
            if (d < 2.0) return kummer_scaled(d, b, f);
            // Upward in the first parameter from [0, 1), where the series or the asymptotic form is accurate.
            const long long steps = static_cast<long long>(d);
            const double lambda0 = d - static_cast<double>(steps);
            double previous = kummer_scaled(lambda0, b, f);
            double current = kummer_scaled(lambda0 + 1.0, b, f);
            double lambda = lambda0 + 1.0;
            for (long long i = 1; i < steps; ++i) {
                const double next = ((2.0 * lambda - b + f) * current + (b - lambda) * previous) / lambda;
                previous = current;
                current = next;
                lambda += 1.0;
            }
            return current;
        }
    }
    double sum = 1.0, term = 1.0;
    for (int i = 1; i < 10000; ++i) {
        term *= (i + a - 1.0) * z / ((i + b - 1.0) * i);
        sum += term;
        // Checked before convergence: an infinite sum would otherwise pass the convergence test.
        if (!std::isfinite(sum)) throw std::invalid_argument("Featomic radial integral overflow");
        if (std::fabs(sum) * 2e-15 >= std::fabs(term)) return sum;
    }
    return sum;
}

double exponential_integral_e1(double x) {
    if (!(x > 0.0)) return std::numeric_limits<double>::infinity();
    if (x < 1.0) {
        double sum = 0.0, power = 1.0;  // power = (-x)^k / k!
        for (int k = 1; k < 200; ++k) {
            power *= -x / k;
            const double term = power / k;
            sum += term;
            if (std::fabs(term) < 2e-16 * std::max(1.0, std::fabs(sum))) break;
        }
        return -kEulerGamma - std::log(x) - sum;
    }
    // The asymptotic series diverges before it is accurate near x = 1; the continued fraction
    // E1(x) = e^-x / (x + 1 - 1^2 / (x + 3 - 2^2 / (x + 5 - ...))) converges quickly for x >= 1.
    const double tiny = 1e-300;
    double b = x + 1.0, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        b += 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double delta = c * d;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h * std::exp(-x);
}

}  // namespace korvex
