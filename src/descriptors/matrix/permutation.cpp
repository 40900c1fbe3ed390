#include "descriptors/matrix/permutation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace korvex {

namespace {

// Sort key that keeps a strict weak order even if a NaN slips in (it goes last).
double magnitude_key(double value) { return std::isnan(value) ? -1.0 : std::fabs(value); }

void sort_by_magnitude(std::vector<double>& values) {
    std::sort(values.begin(), values.end(), [](double x, double y) { return magnitude_key(x) > magnitude_key(y); });
}

// With `reflections` (n values), also keeps what accumulate_reflections needs: each row's Householder
// vector divided by its h in the upper triangle (which the reduction never reads) and the h of each row.
// The reductions run in their written order at every vector width, so each clone gives the same bits.
__attribute__((target_clones("avx512f", "avx2", "default"))) void tridiagonalise(
    double* a, int64_t n, std::vector<double>& e, double* reflections = nullptr) {
    auto at = [a, n](int64_t row, int64_t col) -> double& { return a[row * n + col]; };
    for (int64_t i = n - 1; i >= 1; --i) {
        const int64_t l = i - 1;
        double scale = 0.0;
        for (int64_t k = 0; k <= l; ++k) scale += std::fabs(at(i, k));
        if (reflections) reflections[i] = 0.0;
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
            if (reflections) at(j, i) = at(i, j) / h;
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
        if (reflections) reflections[i] = h;
    }
}

// Replaces the reduced matrix by the orthogonal Q of the tridiagonalisation (its diagonal goes to d first).
// Each column j < i takes g_j = sum_k a[i][k] a[k][j], then a[k][j] -= g_j a[k][i]: no column's update changes
// another's g (row i and column i stay as they are), so every g is summed first, row by row of the matrix,
// each in k order as one column at a time would.
__attribute__((target_clones("avx512f", "avx2", "default"))) void accumulate_reflections(
    double* a, int64_t n, const double* reflections, std::vector<double>& d, std::vector<double>& g) {
    auto at = [a, n](int64_t row, int64_t col) -> double& { return a[row * n + col]; };
    g.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        if (i > 0 && reflections[i] != 0.0) {
            std::fill(g.begin(), g.begin() + i, 0.0);
            for (int64_t k = 0; k < i; ++k) {
                const double a_ik = at(i, k);
                const double* row = a + k * n;
                for (int64_t j = 0; j < i; ++j) g[j] += a_ik * row[j];
            }
            for (int64_t k = 0; k < i; ++k) {
                const double a_ki = at(k, i);
                double* row = a + k * n;
                for (int64_t j = 0; j < i; ++j) row[j] -= g[j] * a_ki;
            }
        }
        d[i] = at(i, i);
        at(i, i) = 1.0;
        for (int64_t j = 0; j < i; ++j) at(j, i) = at(i, j) = 0.0;
    }
}

// With `vectors` (n x n, row-major, holding the transpose of Q), also applies every rotation to its rows, which
// end as the eigenvectors of the unsorted eigenvalues d.
__attribute__((target_clones("avx512f", "avx2", "default"))) void implicit_ql(
    std::vector<double>& d, std::vector<double>& e, double* vectors = nullptr) {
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
                if (vectors) {
                    double* row = vectors + i * n;
                    double* following = row + n;
                    for (int64_t k = 0; k < n; ++k) {
                        const double next = following[k];
                        following[k] = s * row[k] + c * next;
                        row[k] = c * row[k] - s * next;
                    }
                }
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

std::vector<double> symmetric_eigenvalues(double* matrix, int64_t n) {
    if (n <= 0) return {};
    if (n == 1) return {matrix[0]};
    std::vector<double> e(static_cast<size_t>(n), 0.0);
    tridiagonalise(matrix, n, e);
    std::vector<double> d(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) d[i] = matrix[i * n + i];
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    implicit_ql(d, e);
    sort_by_magnitude(d);
    return d;
}

void matrix_atom_order(const double* matrix, int64_t n, MatrixPermutation permutation, const StructureItems& items,
                       std::vector<int64_t>& order, std::vector<double>& norms) {
    order.resize(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    if (permutation != MatrixPermutation::sorted_l2) return;
    norms.resize(static_cast<size_t>(n));
    items.for_each(n, [&](int64_t i, int) {
        double squares = 0.0;
        for (int64_t j = 0; j < n; ++j) squares += matrix[i * n + j] * matrix[i * n + j];
        norms[i] = magnitude_key(std::sqrt(squares));
    });
    // Equal norms keep the atoms' order: a stable sort, without the buffer std::stable_sort allocates.
    std::sort(order.begin(), order.end(),
              [&](int64_t x, int64_t y) { return norms[x] > norms[y] || (norms[x] == norms[y] && x < y); });
}

void write_ordered_row(const double* matrix, int64_t n, int64_t n_atoms_max, const int64_t* order, double* row,
                       const StructureItems& items) {
    items.for_each(n, [&](int64_t i, int) {
        double* out = row + i * n_atoms_max;
        const double* source = matrix + order[i] * n;
        for (int64_t j = 0; j < n; ++j) out[j] = source[order[j]];
        std::fill(out + n, out + n_atoms_max, 0.0);
    });
    std::fill(row + n * n_atoms_max, row + n_atoms_max * n_atoms_max, 0.0);
}

void symmetric_eigenpairs(std::vector<double>& matrix, int64_t n, std::vector<double>& eigenvalues,
                          std::vector<double>& vectors) {
    // The steps of symmetric_eigenvalues with the transformations kept: the same unsorted eigenvalues, bit for bit.
    std::vector<double> e(static_cast<size_t>(n), 0.0), d(static_cast<size_t>(n)), reflections(static_cast<size_t>(n));
    tridiagonalise(matrix.data(), n, e, reflections.data());
    std::vector<double> column_sums;
    accumulate_reflections(matrix.data(), n, reflections.data(), d, column_sums);
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    std::vector<double> rows(static_cast<size_t>(n * n));  // rows rotate as contiguous memory
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) rows[j * n + i] = matrix[i * n + j];
    implicit_ql(d, e, rows.data());
    eigenvalues = d;
    sort_by_magnitude(eigenvalues);
    vectors.resize(static_cast<size_t>(n * n));
    std::vector<char> used(static_cast<size_t>(n), 0);
    for (int64_t k = 0; k < n; ++k) {
        int64_t match = -1;
        for (int64_t j = 0; j < n && match < 0; ++j)
            if (!used[j] && d[j] == eigenvalues[k]) match = j;
        if (match < 0) throw std::runtime_error("symmetric eigensolver failed to converge");  // a NaN
        used[match] = 1;
        for (int64_t i = 0; i < n; ++i) vectors[i * n + k] = rows[match * n + i];
    }
}

void apply_matrix_permutation(double* matrix, int64_t n, int64_t n_atoms_max,
                              MatrixPermutation permutation, double* row, const StructureItems& items) {
    if (n_atoms_max < n) throw std::invalid_argument("structure exceeds n_atoms_max");
    if (permutation == MatrixPermutation::eigenspectrum) {
        const std::vector<double> eigenvalues = symmetric_eigenvalues(matrix, n);
        std::copy(eigenvalues.begin(), eigenvalues.end(), row);
        std::fill(row + n, row + n_atoms_max, 0.0);
        return;
    }
    if (permutation == MatrixPermutation::unknown)
        throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");

    std::vector<int64_t> order;
    std::vector<double> norms;
    matrix_atom_order(matrix, n, permutation, items, order, norms);
    write_ordered_row(matrix, n, n_atoms_max, order.data(), row, items);
}

}  // namespace korvex
