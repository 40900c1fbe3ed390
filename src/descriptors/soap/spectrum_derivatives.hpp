#pragma once
// Derivatives of the power spectrum through the entry derivatives of derivatives.hpp: the Jacobian of a
// row with respect to one entry, and the backward mode, which contracts dL/dX into dL/dc once per row and
// then meets every entry at the coefficient level.
#include <cstdint>
#include <vector>

#include "descriptors/soap/derivatives.hpp"

namespace korvex {

// Scratch of the Jacobian: projections of the partner coefficients on one entry's harmonics.
struct SpectrumDerivativeScratch {
    std::vector<double> projections;  // [partner][X or Y][axis][l][n]
    std::vector<double> species_sum;  // compression 2: the species-summed coefficients [k][n]
    std::vector<double> entry;        // one slot's g and q, or the adjoint's weights of one block
    AlignedDoubles orders;            // backward: one degree's sums u_k, a vector of slots per order
};

// d row / d d_a for every axis of one slot, laid out [a][f] with rows of shape.feature_count: the row is
// the power spectrum of `partner` (the centre's own coefficients, or the structure's mean ones), and the
// slot's entry changes the partner through `derivatives` (already scaled by the centre's share). Only the
// features the slot's species reaches are written: `out` comes zeroed.
void write_feature_derivatives(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& derivatives,
                               int64_t slot, const double* partner, SpectrumDerivativeScratch& scratch, double* out);

// The change of the power spectrum of `coefficients` along `tangent` (a change of every coefficient,
// context.coefficient_count values): shape.feature_count values into `out`.
void write_spectrum_tangent(const SoapContext& context, const double* coefficients, const double* tangent,
                            SpectrumDerivativeScratch& scratch, double* out);

// dL/dc[channel][k][n] = scale * sum_f dl_dx[f] d row[f] / d c, for the row that is the power spectrum of
// `coefficients`; `adjoint` receives context.coefficient_count values.
void power_spectrum_adjoint(const SoapContext& context, const double* coefficients, const double* dl_dx, double scale,
                            SpectrumDerivativeScratch& scratch, double* adjoint);

// pair_gradients[k][a] += dL/d d_a for every entry k of the centre, given the adjoint of its coefficients
// on the functions `derivatives` are given on (unscaled entry derivatives: the scale sits in the adjoint). The
// harmonics' gradients are met through `ladder`: the workspace needs none.
void add_entry_gradients(const SoapContext& context, const SoapWorkspace& ws, const EntryDerivatives& derivatives,
                         const HarmonicLadder& ladder, const double* adjoint, SpectrumDerivativeScratch& scratch,
                         double* pair_gradients);

}  // namespace korvex
