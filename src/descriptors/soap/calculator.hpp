#pragma once
// SOAP power spectrum of batches of periodic structures, per atom or averaged per structure.
#include <cstdint>
#include <functional>

#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/soap/soap_options.hpp"

namespace korvex {

enum class SoapAveraging { none, inner, outer };

// What one compute call produces. The options and the call each name an averaging (inner wins over
// outer when both flags are on); both default to inner averaging, so whichever side departs from that
// default is what the caller asked for: per-atom rows if either side turns averaging off, else outer
// averaging if either side selects it, else inner averaging. Rows are sized and written by this one
// result, so no row is left unwritten and no write leaves the array.
SoapAveraging resolve_soap_averaging(const SoapOptions& options, bool call_inner, bool call_outer);

// Option checks in their fixed order; throws std::invalid_argument with the first failing message.
void validate_soap_options(const SoapOptions& options);

class SoapCalculator {
public:
    explicit SoapCalculator(SoapOptions options) : options_(std::move(options)) {}

    const SoapOptions& options() const { return options_; }
    int64_t feature_count() const;
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Allocates the (rows x feature_count) result through `allocate` once every check has passed, then
    // fills it. Runs without the interpreter lock; `allocate` may take it.
    using Allocate = std::function<double*(int64_t rows, int64_t columns)>;
    void compute(const StructureBatch& batch, bool call_inner, bool call_outer, ComputeControl& control,
                 const Allocate& allocate);

    // The rows (averaged as for compute) with their positions and strain gradients; checks as for compute.
    JacobianResult jacobian(const StructureBatch& batch, bool call_inner, bool call_outer, GradientRequest request,
                            ComputeControl& control, const GradientChecks& checks);

    // dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns, the rows of
    // compute) without storing the Jacobian; checks as for compute, then the shape of dL/dX.
    void backward(const StructureBatch& batch, bool call_inner, bool call_outer, const double* dl_dx,
                  int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                  const GradientChecks& checks);

private:
    void check_call(const StructureBatch& batch) const;

    SoapOptions options_;
    CalculatorState state_{"SOAP calculator is closed"};
};

}  // namespace korvex
