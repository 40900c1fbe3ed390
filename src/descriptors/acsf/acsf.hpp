#pragma once
// Atom-centred symmetry functions G1 to G5 for batches of periodic structures.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"

namespace korvex {

struct AcsfOptions {
    std::vector<int32_t> species;     // species index = position in this list
    double r_cut = 6.0;
    std::vector<double> g2_params;    // pairs (eta, r_s)
    std::vector<double> g3_params;    // kappa
    std::vector<double> g4_params;    // triples (eta, zeta, lambda)
    std::vector<double> g5_params;    // triples (eta, zeta, lambda)
    int64_t n_g2 = 0;
    int64_t n_g3 = 0;
    int64_t n_g4 = 0;
    int64_t n_g5 = 0;
    int32_t num_threads = 0;          // below 1: the runtime's maximum
};

// The message of the first failed option check, or nullptr when the options are usable.
const char* acsf_options_error(const AcsfOptions& options);

// Values per row: S*(1 + n_g2 + n_g3) + S*(S+1)/2*(n_g4 + n_g5). Throws "invalid ACSF parameters"
// when a term count is negative or the count does not fit in 64 bits.
int64_t acsf_feature_count(const AcsfOptions& options);

class AcsfCalculator {
public:
    explicit AcsfCalculator(AcsfOptions options);

    int64_t feature_count() const { return acsf_feature_count(options_); }
    const std::vector<int32_t>& species() const { return options_.species; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Columns of the array `compute` writes into: the feature count for usable options, 0 otherwise,
    // so that an output is never sized from options that `compute` will reject.
    int64_t output_columns() const;

    // Fills `out` (atom_count x feature_count, row per atom in batch order).
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

    // The rows with their positions and strain gradients; checks as for compute.
    JacobianResult jacobian(const StructureBatch& batch, GradientRequest request, ComputeControl& control,
                            const GradientChecks& checks);

    // dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns, one row per
    // atom), without storing the Jacobian; checks as for compute, then the shape of dL/dX.
    void backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows, int64_t dl_dx_columns,
                  double* dl_dr, double* dl_deps, ComputeControl& control, const GradientChecks& checks);

private:
    void check_call(const StructureBatch& batch) const;

    AcsfOptions options_;
    CalculatorState state_{"ACSF calculator is closed"};
};

}  // namespace korvex
