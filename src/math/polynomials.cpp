/*
 * Fills caller arrays with Chebyshev and Legendre polynomials from their three-term recurrences,
 * and builds Gauss-Legendre rules by Newton's method, where each step evaluates P_n and P_n'
 * through the file's private helper. Calls share no state.
 */
#include "math/polynomials.hpp"

#include <cmath>
#include <stdexcept>

namespace korvex {

void chebyshev_first_kind(int count, double x, double* values, double* derivatives) {
    if (count <= 0) return;
    values[0] = 1.0;
    if (derivatives != nullptr) derivatives[0] = 0.0;
    if (count == 1) return;
    values[1] = x;
    if (derivatives != nullptr) derivatives[1] = 1.0;
    for (int k = 2; k < count; ++k) {
        // Differentiating T_k = 2x T_{k-1} - T_{k-2} gives the derivative line; at x = 0.5, T_2 =
        // -0.5 and T_2' = 2(0.5) + 2(0.5)(1) - 0 = 2, matching 4x.
        values[k] = 2.0 * x * values[k - 1] - values[k - 2];
        if (derivatives != nullptr)
            derivatives[k] = 2.0 * values[k - 1] + 2.0 * x * derivatives[k - 1] - derivatives[k - 2];
    }
}

void legendre_polynomials(int l_max, double x, double* out) {
    if (l_max < 0) return;
    out[0] = 1.0;
    if (l_max == 0) return;
    out[1] = x;
    // Bonnet's recurrence (l + 1) P_{l+1} = (2l + 1) x P_l - l P_{l-1}; at x = 0.5, P_2 = (3(0.25)
    // - 1) / 2 = -0.125.
    for (int l = 1; l < l_max; ++l) out[l + 1] = ((2.0 * l + 1.0) * x * out[l] - l * out[l - 1]) / (l + 1.0);
}

namespace {

// P_n(x) and P_n'(x), n >= 1, |x| < 1.
void legendre_with_derivative(int n, double x, double& value, double& derivative) {
    double previous = 1.0;
    value = x;
    for (int k = 1; k < n; ++k) {
        const double next = ((2.0 * k + 1.0) * x * value - k * previous) / (k + 1.0);
        previous = value;
        value = next;
    }
    // From (x^2 - 1) P_n' = n (x P_n - P_{n-1}); the division is why |x| must stay below 1.
    derivative = n * (x * value - previous) / (x * x - 1.0);
}

}  // namespace

QuadratureRule gauss_legendre(int n) {
    if (n < 1) throw std::invalid_argument("Gauss-Legendre rule needs at least one point");
    QuadratureRule rule;
    rule.nodes.assign(n, 0.0);
    rule.weights.assign(n, 0.0);
    const double pi = 3.14159265358979323846;
    // Roots come in pairs +-x; Newton's method from Tricomi's estimate finds the positive one of each.
    for (int i = 0; i < (n + 1) / 2; ++i) {
        double x = std::cos(pi * (i + 0.75) / (n + 0.5));
        double value = 0.0;
        double derivative = 0.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            legendre_with_derivative(n, x, value, derivative);
            const double step = value / derivative;
            x -= step;
            // The 1e-300 floor lets a root at exactly zero stop iterating.
            if (std::fabs(step) <= 1e-16 * std::fabs(x) + 1e-300) break;
        }
        // One more evaluation at the converged root for a consistent weight.
        legendre_with_derivative(n, x, value, derivative);
        // For n = 1 the start cos(pi/2) converges to 0 with P_1' = 1, giving one node 0 of weight
        // 2.
        const double weight = 2.0 / ((1.0 - x * x) * derivative * derivative);
        rule.nodes[n - 1 - i] = x;
        rule.weights[n - 1 - i] = weight;
        rule.nodes[i] = -x;
        rule.weights[i] = weight;
    }
    // For odd n the middle index is written twice as +-x; forcing exactly 0 removes the leftover
    // rounding.
    if (n % 2 == 1) rule.nodes[n / 2] = 0.0;
    return rule;
}

}  // namespace korvex
