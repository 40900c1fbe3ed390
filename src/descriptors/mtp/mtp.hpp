#pragma once
// Moment tensor descriptors: a built-in basis of symmetric Cartesian tensors, or the basis of an
// MLIP-2 or MLIP-4 potential file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/mtp/mlip2_reader.hpp"

namespace korvex {

// Largest feature count of the built-in basis (8 MiB per row): checked before an output is allocated, so
// that options such as radial_basis_size 100000 fail with their reason instead of a huge allocation.
constexpr int64_t kMaxBuiltinMtpFeatures = int64_t{1} << 20;

struct MtpOptions {
    std::vector<int32_t> species;  // species index = position in this list
    std::string potential_path;    // empty: built-in basis
    double min_dist = 0.0;
    double max_dist = 5.0;
    int32_t radial_basis_size = 4;
    int32_t radial_funcs_count = 1;
    int32_t max_rank = 2;
    int32_t num_threads = 0;       // below 1: the runtime's maximum (negative is refused by the built-in basis)
};

class MtpCalculator {
public:
    // Loads the potential file when one is named; its errors propagate. Nothing else is checked here.
    explicit MtpCalculator(MtpOptions options);

    int64_t feature_count() const;
    const std::vector<int32_t>& species() const { return options_.species; }
    void close() { state_.close(); }
    bool closed() const { return state_.closed(); }

    // Columns of the array `compute` writes into: 0 for built-in options that `compute` will reject,
    // so that an output is never sized from them.
    int64_t output_columns() const;

    // Fills `out` (atom_count x output_columns(), one row per atom in batch order).
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

    // The rows with their positions and strain gradients; checks as for compute.
    JacobianResult jacobian(const StructureBatch& batch, GradientRequest request, ComputeControl& control,
                            const GradientChecks& checks);

    // dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns, one row per
    // atom), without storing the Jacobian; checks as for compute, then the shape of dL/dX. `values`, when
    // given, receives the rows of compute (the shape of dL/dX) from the same pass.
    void backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows, int64_t dl_dx_columns,
                  double* dl_dr, double* dl_deps, ComputeControl& control, const GradientChecks& checks,
                  double* values = nullptr);

    const OfficialMtpModel* official() const { return model_.get(); }

private:
    // The checks of every computation, in their order; returns the species index of every atom.
    std::vector<int32_t> check_call(const StructureBatch& batch) const;
    void compute_mlip4(const StructureBatch& batch, const std::vector<int32_t>& atom_species, double* out,
                       ComputeControl& control);

    MtpOptions options_;
    std::shared_ptr<const OfficialMtpModel> model_;
    CalculatorState state_{"MTP calculator is closed"};
};

}  // namespace korvex
