#pragma once
// Derivatives of one centre's SOAP coefficients with respect to the displacement d of each of its entries.
//
// Every entry contributes c[k][n] += S_k(d) g[l][n] to its channel, where S_k is a solid harmonic of
// degree l and g the entry's weighted radial factor of degree l on the (orthonormal) basis, a function of
// |d| only. Hence
//     d c[k][n] / d d_a = dS_k/d d_a g[l][n] + S_k(d) d_a q[l][n],   q = (dg / d|d|) / |d|,
// two outer products per degree: the kernels below never form the coefficient Jacobian itself.
#include <cstdint>
#include <vector>

#include "descriptors/soap/expansion.hpp"

namespace korvex {

// Which functions g and q are given on: the orthonormal ones, or (Gaussian-type basis) the primitives,
// which a backward pass reaches by carrying its adjoint through the transform once per centre instead.
// A primitive's q is g times (w'/r) / w - 2 E(l, n), E its exponent: only the primitives' rows of w A exp(-E d^2)
// are given then, unscaled, beside the per-slot scale and relative weight slope.
enum class RadialFunctions { orthonormal, primitive };

// The harmonics S_k are the workspace's, and so are their gradients dS_k / d d_a where gather_centre was asked
// for them.
struct EntryDerivatives {
    int64_t slots = 0;                // the workspace's entries, in channel order
    RadialFunctions functions = RadialFunctions::orthonormal;
    AlignedDoubles value;             // g: [l][n][slot], times the caller's scale, then kMaxLanes zeros
    const double* primitives = nullptr;  // primitive functions: g, in `value` or kept by the caller
    AlignedDoubles slope;             // q: [l][n][slot], times the caller's scale (orthonormal functions only)
    std::vector<double> slot_scale;             // Gaussian-type, per slot: the scale, zero where the block is
    std::vector<double> relative_weight_slope;  // Gaussian-type, per slot: (w' / r) / w, zero where w is
    std::vector<double> raw;          // Gaussian-type: g and q on the primitives, before the transform
    std::vector<double> kernel;       // polynomial basis: K(l, g) up to l_max + 1
    std::vector<double> profile;      // polynomial basis: the two radial profiles of one degree on the grid
    std::vector<double> projected;    // polynomial basis: their projections, values then slopes, per n
};

// Fills `derivatives` for the entries gathered in `ws` by gather_centre. `scale` multiplies g and q: 1 for a
// centre's own row, 1 / atoms for its share of a structure's average. The polynomial basis always gives the
// orthonormal functions. `kept_rows`, for the primitives of the Gaussian-type basis: these entries' rows as
// primitive_rows wrote them, read in place of the workspace's radial rows.
void differentiate_entries(const SoapContext& context, const SoapWorkspace& ws, double scale,
                           RadialFunctions functions, EntryDerivatives& derivatives,
                           const double* kept_rows = nullptr);

// The primitives' rows w A exp(-E d^2) of the gathered entries, unscaled, [l][n][slot] from the workspace's
// paired rows, then kMaxLanes zeros: primitive_row_count(context, slots) values.
void primitive_rows(const SoapContext& context, const SoapWorkspace& ws, double* rows);
inline int64_t primitive_row_count(const SoapContext& context, int64_t slots) {
    return static_cast<int64_t>(context.degrees) * context.n_max * slots + kMaxLanes;
}

// The gradient of a solid harmonic of degree l is a harmonic polynomial of degree l - 1, a combination of a few
// harmonics of that degree: dS_k / d d_a = sum_j C(a, k, j) S_j. The backward pass meets the gradients through
// these combinations instead of evaluating them for every entry.
struct HarmonicLadder {
    // Two terms per (harmonic j, axis a), at [2 (3j + a)] and after: the source k and C(a, k, j). Where there
    // is one term only, the second repeats its source with a zero factor.
    static constexpr int kTerms = 2;
    std::vector<int32_t> source;
    std::vector<double> factor;
};

// Fitted on generic points to the harmonics' own gradients, whose degree-(l - 1) combinations are exact.
HarmonicLadder make_harmonic_ladder(const HarmonicTables& tables);

// dL/dc on the orthonormal functions [channel][k][n'] -> on the primitives [channel][k][n]: the transform
// of the Gaussian-type basis applied once per centre rather than to every entry. In place.
void carry_adjoint_to_primitives(const SoapContext& context, double* adjoint, std::vector<double>& scratch);

// A change of the coefficients on the primitives [channel][k][n] -> on the orthonormal functions [channel][k][n']:
// the transform applied once to a sum over entries rather than to each of them.
void carry_tangent_to_orthonormal(const SoapContext& context, const double* tangent, double* out,
                                  std::vector<double>& scratch);

// -2 E(l, n) of the degree's primitives n: a primitive's q is its g times (w'/r) / w - 2 E(l, n).
void primitive_exponent_slopes(const SoapContext& context, int l, double* slopes);

// Whether the slot's block is identically zero: padding, or the centre's own image, whose displacement
// is zero whatever the geometry.
inline bool fixed_slot(const SoapWorkspace& ws, int64_t slot) { return ws.origin[slot] < 0 || ws.self[slot]; }

}  // namespace korvex
