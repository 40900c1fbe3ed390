#pragma once
// SOAPTurbo: per-atom power spectra with species-specific radial bases, soft cutoff and compression,
// each central atom's row normalised to unit length.
#include <cstdint>
#include <functional>

#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/soapturbo/compression.hpp"
#include "descriptors/soapturbo/soapturbo_options.hpp"

namespace korvex {

// Option checks in their fixed order; throws std::invalid_argument with the first failing message.
void validate_soapturbo_options(const SoapTurboOptions& options);

class SoapTurboCalculator {
public:
    explicit SoapTurboCalculator(SoapTurboOptions options) : options_(std::move(options)) {}

    const SoapTurboOptions& options() const { return options_; }
    int64_t feature_count() const;
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Allocates the (atoms x feature_count) result through `allocate` once every check has passed, then
    // fills it. Runs without the interpreter lock; `allocate` may take it.
    using Allocate = std::function<double*(int64_t rows, int64_t columns)>;
    void compute(const StructureBatch& batch, ComputeControl& control, const Allocate& allocate);

    // The rows with their positions and strain gradients; checks as for compute.
    JacobianResult jacobian(const StructureBatch& batch, GradientRequest request, ComputeControl& control,
                            const GradientChecks& checks);

    // dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns, one row per
    // atom), without storing the Jacobian; checks as for compute, then the shape of dL/dX.
    void backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows, int64_t dl_dx_columns,
                  double* dl_dr, double* dl_deps, ComputeControl& control, const GradientChecks& checks);

private:
    // Batch, options and species checks of every call, in order; the call's compression map.
    CompressionMap check_call(const StructureBatch& batch) const;

    SoapTurboOptions options_;
    CalculatorState state_{"SOAPTurbo calculator is closed"};
};

}  // namespace korvex
