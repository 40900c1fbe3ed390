#pragma once
// Spherical-Bessel radial block and Legendre angular block (power spectrum) per atom.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator_state.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/c00ps_mlff/radial_basis.hpp"

namespace korvex {

struct C00PSMlffOptions {
    std::vector<int32_t> species;  // species index = position in this list
    double r_cut = 6.0;
    int32_t n_radial = 8;          // radial functions of degree 0
    int32_t l_max = 4;
    int32_t cutoff_function = 0;   // 0 cosine, 1 cubic, 2 polynomial, 3 damped polynomial
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;
    int32_t num_threads = 0;       // below 1: the runtime's maximum
};

// Largest accepted l_max and n_radial: construction stays well under a second at these values.
constexpr int32_t kC00psMaxDegree = 50;
constexpr int32_t kC00psMaxRadial = 100;

class C00PSMlffCalculator {
public:
    // Validates the options and builds the radial basis; throws on invalid options.
    explicit C00PSMlffCalculator(C00PSMlffOptions options);

    int64_t feature_count() const { return feature_count_; }
    const std::vector<int32_t>& species() const { return options_.species; }
    const std::vector<int32_t>& radial_counts() const { return basis_.counts; }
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
    void check_call(const StructureBatch& batch) const;

    C00PSMlffOptions options_;
    C00psRadialBasis basis_;
    int64_t feature_count_ = 0;
    CalculatorState state_{"C00PS-MLFF calculator is closed"};
};

}  // namespace korvex
