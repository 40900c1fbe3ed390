#pragma once
// Real solid harmonics r^l * Y_lm (Condon-Shortley phase, cosine parts at negative m), index l^2 + l + m.
#include <cstdint>
#include <vector>

namespace korvex {

// N(l, m) for 0 <= m <= l at position l * (l_max + 1) + m; zero for m > l.
std::vector<double> build_harmonic_norms(int l_max);

// Everything the evaluation needs besides the displacements: one scale per output index (the norm,
// with the factor sqrt(2) for m != 0) and the constants of the upward recursion in l, so that the
// evaluation itself never divides and never calls a transcendental function.
struct HarmonicTables {
    int l_max = 0;
    std::vector<double> scale;          // (l_max + 1)^2, by output index
    std::vector<double> rise;           // (2l - 1) / (l - m), at l * (l_max + 1) + m
    std::vector<double> fall;           // (l + m - 1) / (l - m), same layout
};

HarmonicTables make_harmonic_tables(int l_max);

// Solid harmonics of `count` displacements at once: rows[k * row_stride + e] for index k and entry e.
// r2 holds x^2 + y^2 + z^2 of every entry. The Cartesian recursion works on the raw displacement, so a
// zero displacement gives Y_00 at index 0 and exact zeros elsewhere.
void solid_harmonic_rows(const HarmonicTables& tables, const double* x, const double* y, const double* z,
                         const double* r2, int64_t count, double* rows, int64_t row_stride);

// The same rows and their Cartesian gradients: gradient_rows[(a * (l_max + 1)^2 + k) * row_stride + e] is
// the derivative of rows[k * row_stride + e] along axis a (x, y, z). The rows are bitwise those of
// solid_harmonic_rows; the gradients follow the recursion term by term.
void solid_harmonic_gradient_rows(const HarmonicTables& tables, const double* x, const double* y, const double* z,
                                  const double* r2, int64_t count, double* rows, double* gradient_rows,
                                  int64_t row_stride);

}  // namespace korvex
