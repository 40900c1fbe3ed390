#pragma once
// Inner-averaged SOAP rows on the gradient road, a structure at a time. The row is the power spectrum P of the
// structure's mean coefficients c_bar = (1/N) sum_i c_i, so dX/dr_j = dP/dc_bar . dc_bar/dr_j: the centres add
// their coefficient derivatives into one coefficient-sized tangent per (atom, axis) and per strain component,
// and each tangent meets the power spectrum's derivative once, instead of every centre writing 3 x F features
// for every one of its entries.
#include <cstdint>
#include <vector>

#include "core/gradients.hpp"
#include "descriptors/soap/expansion.hpp"
#include "descriptors/soap/soap_options.hpp"
#include "descriptors/soap/spectrum_derivatives.hpp"

namespace korvex {

// One centre's moving entries of one channel, gathered per degree.
struct CentreTangentScratch {
    std::vector<int64_t> slot, atom;
    std::vector<double> radial;  // [entry][g, q][n], then the primitives' -2 E(l, n)
};

class SoapMeanGradients final : public StructureGradientKernels {
public:
    // Options validated and the batch checked against the species beforehand.
    SoapMeanGradients(const SoapOptions& options, const StructureBatch& batch, ComputeControl& control);

    int64_t feature_count() const override { return context_.shape.feature_count; }
    GradientRows rows() const override { return GradientRows::structures; }
    void reserve_slots(int slots) override;

    void jacobian(const GradientStructure& structure, double* values, double* positions, double* strain) override;
    void backward(const GradientStructure& structure, const double* dl_dx, double* dl_dr, double* dl_deps) override;

private:
    // One centre's expansion and the derivatives of its coefficients.
    struct Centre {
        SoapWorkspace ws;
        EntryDerivatives derivatives;
    };
    struct Slot {
        Centre centre;
        SpectrumDerivativeScratch spectrum;
        CentreTangentScratch tangents;
        std::vector<double> orthonormal;  // one tangent carried from the primitives (Gaussian-type basis)
    };
    // What a structure needs, kept by the thread that runs it.
    struct StructureScratch {
        std::vector<Centre> window;      // centres expanded together, before they are added in order
        std::vector<double> mean;        // c_bar, padded like a coefficient vector
        std::vector<double> partial;     // the current block's sum, or every block's (backward)
        std::vector<double> tangents;    // d c_bar / d r: [atom][alpha][coefficient]
        std::vector<double> strain;      // d c_bar / d eps: [alpha][beta][coefficient]
        std::vector<double> adjoint;     // dL / d c_bar
        std::vector<double> pair_gradients;
        std::vector<double> kept_rows;   // backward, Gaussian-type basis: every centre's primitive rows
        std::vector<int64_t> kept_offset;  // where each centre's rows start; empty when they are not kept
    };

    NeighborList structure_list(const GradientStructure& structure) const;
    // Keeps the centres' primitive rows for the backward pass when they fit in a fixed budget.
    void plan_kept_rows(const GradientStructure& structure, const NeighborList& list, StructureScratch& scratch) const;
    void structure_mean(const GradientStructure& structure, const NeighborList& list, StructureScratch& scratch);

    const StructureBatch& batch_;
    SoapContext context_;
    HarmonicLadder ladder_;
    ComputeControl& control_;
    std::vector<Slot> slots_;
    std::vector<StructureScratch> structures_;
};

}  // namespace korvex
