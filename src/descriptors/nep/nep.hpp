#pragma once
// The descriptor vector of a trained NEP model for batches of periodic structures.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/nep/kernel.hpp"
#include "descriptors/nep/model.hpp"

namespace korvex {

struct NepOptions {
    std::string model_path;
    int32_t num_threads = 0;  // 0: the runtime's maximum; 1: structure by structure on the calling thread
};

class NepCalculator {
public:
    // Loads the model first, so a bad file is reported before a bad thread count.
    explicit NepCalculator(const NepOptions& options);

    int64_t feature_count() const { return model_->dim; }
    const std::vector<int32_t>& species() const { return model_->atomic_numbers; }
    const NepModel& model() const { return *model_; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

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
    std::shared_ptr<const NepModel> model_;
    NepKernel kernel_;
    int32_t num_threads_;
    CalculatorState state_{"NEP calculator is closed"};
};

}  // namespace korvex
