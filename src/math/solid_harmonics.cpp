#include "math/solid_harmonics.hpp"

#include <cmath>

namespace korvex {

namespace {
constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt2 = 1.4142135623730951;
}  // namespace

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
        tables.scale[l * l + l] = norms[l * width];
        for (int m = 1; m <= l; ++m) {
            tables.scale[l * l + l - m] = kSqrt2 * norms[l * width + m];
            tables.scale[l * l + l + m] = kSqrt2 * norms[l * width + m];
        }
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

    double* c00 = cosine(0, 0);
    for (int64_t e = 0; e < count; ++e) c00[e] = 1.0;

    for (int m = 1; m <= l_max; ++m) {
        const double factor = -(2.0 * m - 1.0);
        const double* c_prev = cosine(m - 1, m - 1);
        double* c = cosine(m, m);
        double* s = sine(m, m);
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

    for (int m = 0; m < l_max; ++m) {
        const double factor = 2.0 * m + 1.0;
        const double* c_diag = cosine(m, m);
        double* c_next = cosine(m + 1, m);
        for (int64_t e = 0; e < count; ++e) c_next[e] = factor * z[e] * c_diag[e];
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
            for (int64_t e = 0; e < count; ++e) c[e] = rise * z[e] * c1[e] - fall * r2[e] * c2[e];
            if (m > 0) {
                const double* s1 = sine(l - 1, m);
                const double* s2 = sine(l - 2, m);
                double* s = sine(l, m);
                for (int64_t e = 0; e < count; ++e) s[e] = rise * z[e] * s1[e] - fall * r2[e] * s2[e];
            }
        }
    }

    for (int k = 0; k < width * width; ++k) {
        const double factor = tables.scale[k];
        double* row = rows + static_cast<int64_t>(k) * row_stride;
        for (int64_t e = 0; e < count; ++e) row[e] *= factor;
    }
}

}  // namespace korvex
