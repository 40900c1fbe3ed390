/*
 * Evaluates normalised real solid harmonics for many displacements at once, optionally with their
 * Cartesian gradients. make_harmonic_tables must run first: it turns the norms of
 * build_harmonic_norms into one scale per output index plus the constants of the recursion in l,
 * and both evaluators read only those tables. Each evaluator builds unnormalised rows in a fixed
 * order, first the diagonal m = l by repeated multiplication with x + iy, then each column m
 * upward in l, and multiplies every row by its scale last. Rows are stored one per harmonic index,
 * row_stride doubles apart, with entries contiguous.
 */
#include "math/solid_harmonics.hpp"

#include <cmath>

namespace korvex {

namespace {
constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt2 = 1.4142135623730951;
}  // namespace

// Computes sqrt((2l + 1) / (4 pi) * (l - m)! / (l + m)!) through lgamma so the factorials never
// overflow; N(0, 0) = 0.2821 and N(1, 1) = sqrt(3 / (8 pi)) = 0.3455.
std::vector<double> build_harmonic_norms(int l_max) {
    const int width = l_max + 1;
    std::vector<double> norms(static_cast<size_t>(width) * width, 0.0);
    for (int l = 0; l <= l_max; ++l)
        for (int m = 0; m <= l; ++m)
            norms[l * width + m] =
                std::sqrt((2.0 * l + 1.0) / kFourPi * std::exp(std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0)));
    return norms;
}

HarmonicTables make_harmonic_tables(int l_max) {
    HarmonicTables tables;
    tables.l_max = l_max;
    const int width = l_max + 1;
    const std::vector<double> norms = build_harmonic_norms(l_max);
    tables.scale.assign(static_cast<size_t>(width) * width, 0.0);
    tables.rise.assign(static_cast<size_t>(width) * width, 0.0);
    tables.fall.assign(static_cast<size_t>(width) * width, 0.0);
    for (int l = 0; l <= l_max; ++l) {
        // Index l^2 + l (m = 0) takes the bare norm; the cosine and sine indices of each m > 0
        // both take sqrt(2) N(l, m).
        tables.scale[l * l + l] = norms[l * width];
        for (int m = 1; m <= l; ++m) {
            tables.scale[l * l + l - m] = kSqrt2 * norms[l * width + m];
            tables.scale[l * l + l + m] = kSqrt2 * norms[l * width + m];
        }
        // Only m <= l - 2 gets constants, because rows l = m and l = m + 1 come from the diagonal
        // steps, so the zeros elsewhere are never read. For l = 2, m = 0 this gives rise 3/2 and
        // fall 1/2, and the recursion yields (3 z^2 - r^2) / 2, the unnormalised r^2 P_2.
        for (int m = 0; m + 2 <= l; ++m) {
            tables.rise[l * width + m] = (2.0 * l - 1.0) / (l - m);
            tables.fall[l * width + m] = (l + m - 1.0) / (l - m);
        }
    }
    return tables;
}

// Plain loops over entries: the AVX2 clone vectorises them four wide with the same operations per entry.
__attribute__((target_clones("avx512f", "avx2", "default"))) void solid_harmonic_rows(const HarmonicTables& tables,
                                                                           const double* x, const double* y,
                                                                           const double* z, const double* r2,
                                                                           int64_t count, double* rows,
                                                                           int64_t row_stride) {
    const int l_max = tables.l_max;
    const int width = l_max + 1;
    // C_l^m (cosine part of r^l P_l^m e^{im phi}) lives at index l^2 + l - m, D_l^m (sine part) at
    // l^2 + l + m; both are built unscaled and scaled by the norms at the end.
    auto cosine = [&](int l, int m) { return rows + static_cast<int64_t>(l * l + l - m) * row_stride; };
    auto sine = [&](int l, int m) { return rows + static_cast<int64_t>(l * l + l + m) * row_stride; };

    // Each of the (l_max + 1)^2 rows is written before the scaling loop reads it, so rows needs no
    // initialisation; it must hold that many rows spaced row_stride >= count apart.
    double* c00 = cosine(0, 0);
    for (int64_t e = 0; e < count; ++e) c00[e] = 1.0;

    // Diagonal: C_m^m + i S_m^m = -(2m - 1)(x + iy)(C_{m-1}^{m-1} + i S_{m-1}^{m-1}), the minus
    // giving the Condon-Shortley phase. At (1, 0, 0), C_1^1 = -1, and after scaling index 1 holds
    // -sqrt(2) * 0.3455 = -0.4886.
    for (int m = 1; m <= l_max; ++m) {
        const double factor = -(2.0 * m - 1.0);
        const double* c_prev = cosine(m - 1, m - 1);
        double* c = cosine(m, m);
        double* s = sine(m, m);
        // m = 1 is separate because index 0 holds only C_0^0, with no sine partner.
        if (m == 1) {
            for (int64_t e = 0; e < count; ++e) {
                c[e] = factor * x[e];
                s[e] = factor * y[e];
            }
        } else {
            const double* s_prev = sine(m - 1, m - 1);
            for (int64_t e = 0; e < count; ++e) {
                c[e] = factor * (x[e] * c_prev[e] - y[e] * s_prev[e]);
                s[e] = factor * (x[e] * s_prev[e] + y[e] * c_prev[e]);
            }
        }
    }

    // Runs after the whole diagonal, since every column m starts from row (m, m).
    for (int m = 0; m < l_max; ++m) {
        const double factor = 2.0 * m + 1.0;
        const double* c_diag = cosine(m, m);
        double* c_next = cosine(m + 1, m);
        for (int64_t e = 0; e < count; ++e) c_next[e] = factor * z[e] * c_diag[e];
        // For m = 0 the sine index equals the cosine index, so only m > 0 has a sine row to fill.
        if (m > 0) {
            const double* s_diag = sine(m, m);
            double* s_next = sine(m + 1, m);
            for (int64_t e = 0; e < count; ++e) s_next[e] = factor * z[e] * s_diag[e];
        }
        for (int l = m + 2; l <= l_max; ++l) {
            const double rise = tables.rise[l * width + m];
            const double fall = tables.fall[l * width + m];
            const double* c1 = cosine(l - 1, m);
            const double* c2 = cosine(l - 2, m);
            double* c = cosine(l, m);
            // (l - m) P_l^m = (2l - 1) z P_{l-1}^m - (l + m - 1) r^2 P_{l-2}^m with the division
            // folded into rise and fall; rows l - 1 and l - 2 of this column are already final.
            for (int64_t e = 0; e < count; ++e) c[e] = rise * z[e] * c1[e] - fall * r2[e] * c2[e];
            if (m > 0) {
                const double* s1 = sine(l - 1, m);
                const double* s2 = sine(l - 2, m);
                double* s = sine(l, m);
                for (int64_t e = 0; e < count; ++e) s[e] = rise * z[e] * s1[e] - fall * r2[e] * s2[e];
            }
        }
    }

    // Scaling comes last because the recursion needs raw rows; at l_max = 0 the only row becomes
    // N(0, 0) = 0.2821.
    for (int k = 0; k < width * width; ++k) {
        const double factor = tables.scale[k];
        double* row = rows + static_cast<int64_t>(k) * row_stride;
        for (int64_t e = 0; e < count; ++e) row[e] *= factor;
    }
}

// Forward-mode differentiation of the recursion above: every value row carries three gradient rows,
// built with the product rule from the rows it is made of.
__attribute__((target_clones("avx512f", "avx2", "default"))) void solid_harmonic_gradient_rows(
    const HarmonicTables& tables, const double* x, const double* y, const double* z, const double* r2, int64_t count,
    double* rows, double* gradient_rows, int64_t row_stride) {
    const int l_max = tables.l_max;
    const int width = l_max + 1;
    // The gradient along axis a of index k sits at a * axis_stride + k * row_stride, three blocks
    // each as large as rows.
    const int64_t axis_stride = static_cast<int64_t>(width) * width * row_stride;
    auto cosine = [&](int l, int m) { return rows + static_cast<int64_t>(l * l + l - m) * row_stride; };
    auto sine = [&](int l, int m) { return rows + static_cast<int64_t>(l * l + l + m) * row_stride; };
    // Maps a pointer into rows to its gradient row by its offset from rows, so it only accepts
    // pointers from cosine or sine.
    auto gradient = [&](const double* row, int axis) { return gradient_rows + axis * axis_stride + (row - rows); };

    double* c00 = cosine(0, 0);
    for (int64_t e = 0; e < count; ++e) c00[e] = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        double* g = gradient(c00, axis);
        for (int64_t e = 0; e < count; ++e) g[e] = 0.0;
    }

    for (int m = 1; m <= l_max; ++m) {
        const double factor = -(2.0 * m - 1.0);
        const double* c_prev = cosine(m - 1, m - 1);
        double* c = cosine(m, m);
        double* s = sine(m, m);
        double *cx = gradient(c, 0), *cy = gradient(c, 1), *cz = gradient(c, 2);
        double *sx = gradient(s, 0), *sy = gradient(s, 1), *sz = gradient(s, 2);
        if (m == 1) {
            for (int64_t e = 0; e < count; ++e) {
                c[e] = factor * x[e];
                s[e] = factor * y[e];
                cx[e] = factor;
                cy[e] = 0.0;
                cz[e] = 0.0;
                sx[e] = 0.0;
                sy[e] = factor;
                sz[e] = 0.0;
            }
        } else {
            const double* s_prev = sine(m - 1, m - 1);
            const double *cpx = gradient(c_prev, 0), *cpy = gradient(c_prev, 1), *cpz = gradient(c_prev, 2);
            const double *spx = gradient(s_prev, 0), *spy = gradient(s_prev, 1), *spz = gradient(s_prev, 2);
            for (int64_t e = 0; e < count; ++e) {
                c[e] = factor * (x[e] * c_prev[e] - y[e] * s_prev[e]);
                s[e] = factor * (x[e] * s_prev[e] + y[e] * c_prev[e]);
                cx[e] = factor * (c_prev[e] + x[e] * cpx[e] - y[e] * spx[e]);
                // Product rule on x C - y S: differentiating -y S along y adds -S_prev besides the
                // carried gradient terms, as C_prev and S_prev enter sy and the x derivatives.
                cy[e] = factor * (x[e] * cpy[e] - s_prev[e] - y[e] * spy[e]);
                cz[e] = factor * (x[e] * cpz[e] - y[e] * spz[e]);
                sx[e] = factor * (s_prev[e] + x[e] * spx[e] + y[e] * cpx[e]);
                sy[e] = factor * (x[e] * spy[e] + c_prev[e] + y[e] * cpy[e]);
                sz[e] = factor * (x[e] * spz[e] + y[e] * cpz[e]);
            }
        }
    }

    // next = factor z diag and row = rise z row1 - fall r2 row2, with their gradients, for one part.
    auto step_up = [&](const double* diag, double* next, double factor) {
        for (int64_t e = 0; e < count; ++e) next[e] = factor * z[e] * diag[e];
        for (int axis = 0; axis < 3; ++axis) {
            const double* gd = gradient(diag, axis);
            double* gn = gradient(next, axis);
            // Only the z derivative gets the extra diag term, from differentiating the factor z
            // itself.
            if (axis == 2)
                for (int64_t e = 0; e < count; ++e) gn[e] = factor * (diag[e] + z[e] * gd[e]);
            else
                for (int64_t e = 0; e < count; ++e) gn[e] = factor * (z[e] * gd[e]);
        }
    };
    auto recur = [&](const double* row1, const double* row2, double* row, double rise, double fall) {
        for (int64_t e = 0; e < count; ++e) row[e] = rise * z[e] * row1[e] - fall * r2[e] * row2[e];
        const double* coordinate[3] = {x, y, z};
        for (int axis = 0; axis < 3; ++axis) {
            const double* g1 = gradient(row1, axis);
            const double* g2 = gradient(row2, axis);
            const double* q = coordinate[axis];
            double* g = gradient(row, axis);
            // d(r^2)/dq = 2q on each axis; differentiating z adds row1 only along z.
            if (axis == 2)
                for (int64_t e = 0; e < count; ++e)
                    g[e] = rise * (row1[e] + z[e] * g1[e]) - fall * (2.0 * q[e] * row2[e] + r2[e] * g2[e]);
            else
                for (int64_t e = 0; e < count; ++e)
                    g[e] = rise * (z[e] * g1[e]) - fall * (2.0 * q[e] * row2[e] + r2[e] * g2[e]);
        }
    };
    for (int m = 0; m < l_max; ++m) {
        const double factor = 2.0 * m + 1.0;
        step_up(cosine(m, m), cosine(m + 1, m), factor);
        if (m > 0) step_up(sine(m, m), sine(m + 1, m), factor);
        for (int l = m + 2; l <= l_max; ++l) {
            const double rise = tables.rise[l * width + m];
            const double fall = tables.fall[l * width + m];
            recur(cosine(l - 1, m), cosine(l - 2, m), cosine(l, m), rise, fall);
            if (m > 0) recur(sine(l - 1, m), sine(l - 2, m), sine(l, m), rise, fall);
        }
    }

    // The scale is a constant, so a row and its three gradient rows take the same factor.
    for (int k = 0; k < width * width; ++k) {
        const double factor = tables.scale[k];
        for (double* row : {rows + static_cast<int64_t>(k) * row_stride,
                            gradient_rows + static_cast<int64_t>(k) * row_stride,
                            gradient_rows + axis_stride + static_cast<int64_t>(k) * row_stride,
                            gradient_rows + 2 * axis_stride + static_cast<int64_t>(k) * row_stride})
            for (int64_t e = 0; e < count; ++e) row[e] *= factor;
    }
}

}  // namespace korvex
