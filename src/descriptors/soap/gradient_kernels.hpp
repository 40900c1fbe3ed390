#pragma once
// SOAP on the gradient road: the Jacobian and backward kernels of one call, per centre, for per-atom and
// outer-averaged rows (inner-averaged rows: mean_gradients.hpp).
#include <cstdint>
#include <vector>

#include "core/gradients.hpp"
#include "descriptors/soap/calculator.hpp"
#include "descriptors/soap/expansion.hpp"
#include "descriptors/soap/spectrum_derivatives.hpp"

namespace korvex {

class SoapGradientKernels final : public GradientKernels {
public:
    // Options validated and the batch checked against the species beforehand; averaging none or outer.
    SoapGradientKernels(const SoapOptions& options, const StructureBatch& batch, SoapAveraging averaging);

    int64_t feature_count() const override { return context_.shape.feature_count; }
    GradientRows rows() const override {
        return averaging_ == SoapAveraging::none ? GradientRows::atoms : GradientRows::structures;
    }
    double cutoff() const override { return context_.neighbor_cutoff; }
    NeighborOptions neighbor_options() const override { return NeighborOptions{1}; }
    void reserve_slots(int slots) override;

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override;
    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override;

private:
    struct Slot {
        SoapWorkspace ws;
        EntryDerivatives derivatives;
        SpectrumDerivativeScratch scratch;
        std::vector<double> adjoint;
    };

    double share(const GradientCentre& centre) const;

    const StructureBatch& batch_;
    SoapContext context_;
    HarmonicLadder ladder_;
    SoapAveraging averaging_;
    std::vector<Slot> slots_;
};

}  // namespace korvex
