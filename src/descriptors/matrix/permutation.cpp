#include "descriptors/matrix/permutation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace korvex {

namespace {

// Sort key that keeps a strict weak order even if a NaN slips in (it goes last).
double magnitude_key(double value) { return std::isnan(value) ? -1.0 : std::fabs(value); }

void tridiagonalise(double* a, int64_t n, std::vector<double>& e) {
    auto at = [a, n](int64_t row, int64_t col) -> double& { return a[row * n + col]; };
    for (int64_t i = n - 1; i >= 1; --i) {
        const int64_t l = i - 1;
        double scale = 0.0;
        for (int64_t k = 0; k <= l; ++k) scale += std::fabs(at(i, k));
        if (scale == 0.0) {
            e[i] = at(i, l);
            continue;
        }
        double h = 0.0;
        for (int64_t k = 0; k <= l; ++k) {
            at(i, k) /= scale;
            h += at(i, k) * at(i, k);
        }
        double f = at(i, l);
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        at(i, l) = f - g;
        double sum_f = 0.0;
        for (int64_t j = 0; j <= l; ++j) {
            double dot = 0.0;
            for (int64_t k = 0; k <= j; ++k) dot += at(j, k) * at(i, k);
            for (int64_t k = j + 1; k <= l; ++k) dot += at(k, j) * at(i, k);
            e[j] = dot / h;
            sum_f += e[j] * at(i, j);
        }
        const double hh = sum_f / (h + h);
        for (int64_t j = 0; j <= l; ++j) {
            f = at(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (int64_t k = 0; k <= j; ++k) at(j, k) -= f * e[k] + g * at(i, k);
        }
    }
}

void implicit_ql(std::vector<double>& d, std::vector<double>& e) {
    const int64_t n = static_cast<int64_t>(d.size());
    for (int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            int64_t m = l;
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (++iterations > 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? std::fabs(r) : -std::fabs(r)));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            for (int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c *= s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s *= c;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
}

}  // namespace

MatrixPermutation parse_matrix_permutation(const std::string& text) {
    if (text == "none") return MatrixPermutation::none;
    if (text == "sorted_l2") return MatrixPermutation::sorted_l2;
    if (text == "eigenspectrum") return MatrixPermutation::eigenspectrum;
    return MatrixPermutation::unknown;
}

std::vector<double> symmetric_eigenvalues(std::vector<double>& matrix, int64_t n) {
    if (n <= 0) return {};
    if (n == 1) return {matrix[0]};
    std::vector<double> e(static_cast<size_t>(n), 0.0);
    tridiagonalise(matrix.data(), n, e);
    std::vector<double> d(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) d[i] = matrix[i * n + i];
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    implicit_ql(d, e);
    std::sort(d.begin(), d.end(), [](double x, double y) { return magnitude_key(x) > magnitude_key(y); });
    return d;
}

std::vector<int64_t> matrix_atom_order(const std::vector<double>& matrix, int64_t n, MatrixPermutation permutation) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    if (permutation == MatrixPermutation::sorted_l2) {
        std::vector<double> norms(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            double squares = 0.0;
            for (int64_t j = 0; j < n; ++j) squares += matrix[i * n + j] * matrix[i * n + j];
            norms[i] = magnitude_key(std::sqrt(squares));
        }
        std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return norms[x] > norms[y]; });
    }
    return order;
}

void symmetric_eigenvectors(std::vector<double>& matrix, int64_t n, const std::vector<double>& eigenvalues,
                            std::vector<double>& vectors) {
    std::vector<double> rotations(static_cast<size_t>(n * n), 0.0);  // columns: the eigenvectors
    for (int64_t i = 0; i < n; ++i) rotations[i * n + i] = 1.0;
    auto at = [&matrix, n](int64_t row, int64_t col) -> double& { return matrix[row * n + col]; };
    for (int sweep = 0;; ++sweep) {
        bool rotated = false;
        for (int64_t p = 0; p < n; ++p)
            for (int64_t q = p + 1; q < n; ++q) {
                const double apq = at(p, q);
                // Negligible against both diagonal entries: leave it, as the eigenvalue solver's own test does.
                const double small = 100.0 * std::fabs(apq);
                if (std::fabs(at(p, p)) + small == std::fabs(at(p, p)) &&
                    std::fabs(at(q, q)) + small == std::fabs(at(q, q)))
                    continue;
                rotated = true;
                const double theta = (at(q, q) - at(p, p)) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::hypot(theta, 1.0));
                const double c = 1.0 / std::hypot(t, 1.0);
                const double s = t * c;
                for (int64_t k = 0; k < n; ++k) {
                    const double kp = at(k, p), kq = at(k, q);
                    at(k, p) = c * kp - s * kq;
                    at(k, q) = s * kp + c * kq;
                }
                for (int64_t k = 0; k < n; ++k) {
                    const double pk = at(p, k), qk = at(q, k);
                    at(p, k) = c * pk - s * qk;
                    at(q, k) = s * pk + c * qk;
                    const double vp = rotations[k * n + p], vq = rotations[k * n + q];
                    rotations[k * n + p] = c * vp - s * vq;
                    rotations[k * n + q] = s * vp + c * vq;
                }
            }
        if (!rotated) break;
        if (sweep == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
    }
    vectors.assign(static_cast<size_t>(n * n), 0.0);
    std::vector<char> used(static_cast<size_t>(n), 0);
    for (int64_t k = 0; k < n; ++k) {
        int64_t best = -1;
        for (int64_t j = 0; j < n; ++j)
            if (!used[j] && (best < 0 || std::fabs(at(j, j) - eigenvalues[k]) < std::fabs(at(best, best) - eigenvalues[k])))
                best = j;
        used[best] = 1;
        for (int64_t i = 0; i < n; ++i) vectors[k * n + i] = rotations[i * n + best];
    }
}

void apply_matrix_permutation(std::vector<double>& matrix, int64_t n, int64_t n_atoms_max,
                              MatrixPermutation permutation, double* row) {
    if (n_atoms_max < n) throw std::invalid_argument("structure exceeds n_atoms_max");
    if (permutation == MatrixPermutation::eigenspectrum) {
        const std::vector<double> eigenvalues = symmetric_eigenvalues(matrix, n);
        std::copy(eigenvalues.begin(), eigenvalues.end(), row);
        std::fill(row + n, row + n_atoms_max, 0.0);
        return;
    }
    if (permutation == MatrixPermutation::unknown)
        throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");

    const std::vector<int64_t> order = matrix_atom_order(matrix, n, permutation);
    for (int64_t i = 0; i < n; ++i) {
        double* out = row + i * n_atoms_max;
        const double* source = matrix.data() + order[i] * n;
        for (int64_t j = 0; j < n; ++j) out[j] = source[order[j]];
        std::fill(out + n, out + n_atoms_max, 0.0);
    }
    std::fill(row + n * n_atoms_max, row + n_atoms_max * n_atoms_max, 0.0);
}

}  // namespace korvex
