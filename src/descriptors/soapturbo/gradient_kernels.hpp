#pragma once
// SOAPTurbo on the gradient road: per centre, the row with its derivatives with respect to the displacement
// of every neighbour entry, through the expansion, the power spectrum, the compression and the normalisation.
#include <memory>
#include <vector>

#include "core/gradients.hpp"
#include "descriptors/soapturbo/centre.hpp"

namespace korvex {

// Per-slot scratch of the gradient kernels.
struct TurboGradientScratch {
    explicit TurboGradientScratch(const TurboContext& context) : workspace(context) {}

    TurboWorkspace workspace;
    AngularSlopes angular;
    std::vector<double> unit_x, unit_y, unit_z;       // directions of a chunk of neighbours
    std::vector<double> radial, radial_slopes;        // one neighbour's R_n and dR_n/dr
    std::vector<double> angular_sets;                 // [real, imaginary][column][factor, gradient x, y, z]
    std::vector<double> overlaps;                     // [4][row][l]: the angular factors (then their
                                                      // gradient along x, y, z) against every row's coefficients
    std::vector<double> spectrum_slopes;              // one axis: [row of the neighbour's block][row][l]
    std::vector<double> full_slope;                   // one axis: the spectrum's derivative, full layout
    std::vector<double> entry_axis;                   // one axis of one entry's block, on its way to the road
    std::vector<double> row;                          // the normalised row (backward)
    std::vector<double> row_gradient;                 // dL/d(row) through the normalisation (backward)
    std::vector<double> full_gradient;                // a vector over the output features in the full layout
    std::vector<double> pair_weights;                 // [row][row][l]: such a vector spread over pairs of rows
    std::vector<double> coefficient_gradient;         // dL/d(coefficients): real then imaginary, [row][column]
};

class SoapTurboGradientKernels final : public GradientKernels {
public:
    SoapTurboGradientKernels(const TurboContext& context, const StructureBatch& batch);

    int64_t feature_count() const override { return context_.columns; }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return context_.options.rcut_hard; }
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    bool rotation_invariant() const override { return true; }
    bool streams_blocks() const override { return true; }
    void jacobian_streamed(const GradientCentre& centre, double* values, EntryBlockSink& sink) override;
    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override;

private:
    TurboGradientScratch& scratch(int slot);
    // jacobian_streamed's work, in one clone per vector width.
    void stream_blocks(const GradientCentre& centre, double* values, EntryBlockSink& sink);

    const TurboContext& context_;
    std::vector<int32_t> atom_species_;
    std::vector<std::unique_ptr<TurboGradientScratch>> scratch_;
};

}  // namespace korvex
