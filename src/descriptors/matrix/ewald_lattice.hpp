#pragma once
// The lattice sums of the Ewald matrix, shared by its values and its derivatives so that both visit the same
// reciprocal vectors and real-space images in the same order.
#include <cmath>
#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "descriptors/matrix/matrices.hpp"

namespace korvex {

constexpr double kEwaldPi = 3.14159265358979323846;

struct EwaldSplit {
    Matrix3 inverse;
    double volume = 0.0;
    double alpha = 0.0;
    bool alpha_from_volume = false;  // no `a` given: alpha ~ V^(-1/3), so it follows a strain of the cell
    double r_cut = 0.0;
    double g_cut = 0.0;
    int64_t reciprocal_extent[3] = {0, 0, 0};  // integer range -m..m per reciprocal vector
    double real_reach[3] = {0.0, 0.0, 0.0};    // fractional half-width of the image box
};

EwaldSplit make_ewald_split(const StructureBatch& batch, int64_t structure, const EwaldParameters& parameters);

// Fractional coordinates folded into [0, 1) and the Cartesian positions they give: the sums do not change when
// an atom moves by a lattice vector, and far from the origin the phases G . r would lose their digits.
inline void wrap_into_cell(const double* r, int64_t n, const double* cell, const Matrix3& inverse, double* fractional,
                           double* wrapped) {
    for (int64_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double f = r[3 * i] * inverse[k] + r[3 * i + 1] * inverse[3 + k] + r[3 * i + 2] * inverse[6 + k];
            fractional[3 * i + k] = f - std::floor(f);
        }
        const double* folded = &fractional[3 * i];
        for (int m = 0; m < 3; ++m)
            wrapped[3 * i + m] = folded[0] * cell[m] + folded[1] * cell[3 + m] + folded[2] * cell[6 + m];
    }
}

// fn(G, |G|^2) for every kept reciprocal vector, in enumeration order; polls the control per plane.
template <class Fn>
void for_each_reciprocal_vector(const EwaldSplit& split, const ComputeControl* control, Fn&& fn) {
    double b[3][3];  // b[k] = 2 pi * column k of the inverse cell
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) b[k][m] = 2.0 * kEwaldPi * split.inverse[3 * m + k];
    const double g_cut_squared = split.g_cut * split.g_cut;
    const int64_t* m = split.reciprocal_extent;
    for (int64_t j0 = -m[0]; j0 <= m[0]; ++j0)
        for (int64_t j1 = -m[1]; j1 <= m[1]; ++j1) {
            throw_if_cancelled(control);
            for (int64_t j2 = -m[2]; j2 <= m[2]; ++j2) {
                double g[3];
                for (int k = 0; k < 3; ++k)
                    g[k] = static_cast<double>(j0) * b[0][k] + static_cast<double>(j1) * b[1][k] +
                           static_cast<double>(j2) * b[2][k];
                const double g_squared = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
                // Only G = 0 is left out, by its index: any length threshold would drop every G of a huge cell.
                const bool origin = j0 == 0 && j1 == 0 && j2 == 0;
                if (origin || !(g_squared > 0.0 && g_squared <= g_cut_squared)) continue;
                fn(g, g_squared);
            }
        }
}

// fn(shift) for every lattice translation of the box that can bring an image within r_cut of the atom at
// fractional coordinates `f` (plus the 0.01 margin), t0 outermost.
template <class Fn>
void for_each_image_shift(const EwaldSplit& split, const double* f, const double* cell, Fn&& fn) {
    double low[3];
    int64_t span[3];
    for (int k = 0; k < 3; ++k) {
        low[k] = std::floor(f[k] - split.real_reach[k]);
        span[k] = static_cast<int64_t>(std::ceil(f[k] + split.real_reach[k]) - low[k]);
    }
    for (int64_t a0 = 0; a0 < span[0]; ++a0)
        for (int64_t a1 = 0; a1 < span[1]; ++a1)
            for (int64_t a2 = 0; a2 < span[2]; ++a2) {
                const double t[3] = {low[0] + static_cast<double>(a0), low[1] + static_cast<double>(a1),
                                     low[2] + static_cast<double>(a2)};
                double shift[3];
                for (int m = 0; m < 3; ++m) shift[m] = t[0] * cell[m] + t[1] * cell[3 + m] + t[2] * cell[6 + m];
                fn(shift);
            }
}

}  // namespace korvex
