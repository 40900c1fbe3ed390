/*
 * Computes the inverse square root of a symmetric matrix. Jacobi rotations diagonalise a copy `a`
 * while `v` collects the same rotations, so its columns become the eigenvectors. Each eigenvalue
 * is then checked, and the result is assembled as V diag(1/sqrt(lambda)) V^T.
 */
#include "core/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace korvex {

std::vector<double> symmetric_inverse_sqrt(int n, const std::vector<double>& matrix) {
    if (n <= 0) return {};
    if (matrix.size() != static_cast<size_t>(n) * static_cast<size_t>(n))
        throw std::invalid_argument("overlap matrix must have n * n entries");
    const size_t size = static_cast<size_t>(n);
    std::vector<double> a(matrix);
    std::vector<double> v(size * size, 0.0);
    for (size_t i = 0; i < size; ++i) v[i * size + i] = 1.0;
    auto at = [size](std::vector<double>& m, size_t i, size_t j) -> double& { return m[i * size + j]; };

    // Each iteration applies one rotation to the largest off-diagonal entry, so this caps single
    // rotations, not full sweeps.
    const long max_sweeps = 50L * n * n;
    for (long iteration = 0; iteration < max_sweeps; ++iteration) {
        size_t p = 0, q = 1;
        double largest = 0.0;
        for (size_t i = 0; i + 1 < size; ++i)
            for (size_t j = i + 1; j < size; ++j)
                if (std::fabs(at(a, i, j)) > largest) {
                    largest = std::fabs(at(a, i, j));
                    p = i;
                    q = j;
                }
        // This threshold is absolute: once no off-diagonal entry exceeds it, the diagonal is taken
        // as the eigenvalues. For n = 1 there is no pair, so the loop ends at once.
        if (largest <= 1e-14) break;

        const double app = at(a, p, p), aqq = at(a, q, q), apq = at(a, p, q);
        // This half angle zeroes a(p,q). Only rows and columns p and q change, and both triangles
        // are written so that `a` stays symmetric.
        const double theta = std::atan2(2.0 * apq, aqq - app);
        const double co = std::cos(0.5 * theta), si = std::sin(0.5 * theta);
        at(a, p, p) = co * co * app - 2.0 * si * co * apq + si * si * aqq;
        at(a, q, q) = 2.0 * si * co * apq + si * si * app + co * co * aqq;
        at(a, p, q) = at(a, q, p) = 0.0;
        for (size_t k = 0; k < size; ++k) {
            if (k == p || k == q) continue;
            const double u = at(a, k, p), w = at(a, k, q);
            at(a, p, k) = at(a, k, p) = co * u - si * w;
            at(a, q, k) = at(a, k, q) = si * u + co * w;
        }
        for (size_t k = 0; k < size; ++k) {
            const double u = at(v, k, p), w = at(v, k, q);
            at(v, k, p) = co * u - si * w;
            at(v, k, q) = si * u + co * w;
        }
    }

    std::vector<size_t> order(size);
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorting by ascending eigenvalue means the check meets the smallest eigenvalue first, and
    // each sum adds its largest 1/sqrt terms first.
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return at(a, i, i) < at(a, j, j); });
    // NaN eigenvalues fail here too: the comparison is written so that they are not accepted.
    for (size_t k : order)
        if (!(at(a, k, k) > 2.220446049250313e-16))
            throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");

    std::vector<double> result(size * size, 0.0);
    for (size_t i = 0; i < size; ++i)
        for (size_t j = 0; j < size; ++j) {
            double sum = 0.0;
            // For n = 1 and matrix {4}, this gives 1 * 1 / sqrt(4), so the result is {0.5}.
            for (size_t k : order) sum += at(v, i, k) * at(v, j, k) / std::sqrt(at(a, k, k));
            result[i * size + j] = sum;
        }
    return result;
}

}  // namespace korvex
