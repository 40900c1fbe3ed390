#pragma once
// Embedded-atom density: Cartesian angular moments of Gaussian radial shells of the neighbour density,
// weighted by atomic number and a cosine cutoff, contracted into rotation invariants per degree.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"

namespace korvex {

struct EadParameters {
    int32_t max_degree = 3;    // highest angular degree K
    double cutoff = 6.0;       // r_c
    std::vector<double> eta;   // Gaussian exponents
    std::vector<double> rs;    // shell centres
};

struct EadShape {
    int64_t rows = 0;
    int64_t columns = 0;
};

// Checks the batch and the parameters (in that order) and returns the result shape, sizes computed
// with overflow checks.
EadShape validate_ead(const StructureBatch& batch, const EadParameters& params);

// Fills `out` (zero-filled, shape from validate_ead) structure by structure on the calling thread.
// `params` must have passed validate_ead.
void compute_ead(const StructureBatch& batch, const EadParameters& params, double* out, ComputeControl& control);

// The rows with their positions and strain gradients; checks as for compute_ead (validate_ead included).
JacobianResult ead_jacobian(const StructureBatch& batch, const EadParameters& params, GradientRequest request,
                            ComputeControl& control, const GradientChecks& checks);

// dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns, one row per atom),
// without storing the Jacobian; checks as for compute_ead, then the shape of dL/dX.
void ead_backward(const StructureBatch& batch, const EadParameters& params, const double* dl_dx, int64_t dl_dx_rows,
                  int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                  const GradientChecks& checks);

}  // namespace korvex
