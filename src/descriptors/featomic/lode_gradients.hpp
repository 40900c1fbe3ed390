#pragma once
// Positions and strain gradients of LODE rows (kind 4 of the Featomic spherical expansion).
#include <cstdint>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {

// The rows with their gradients; every check of the values call first, in its order.
JacobianResult featomic_lode_jacobian(const StructureBatch& batch, FeatomicParameters& p, GradientRequest request,
                                      ComputeControl& control, const GradientChecks& checks);

// dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (one row per atom), without storing the
// Jacobian; the checks of the values call, then the shape of dL/dX.
void featomic_lode_backward(const StructureBatch& batch, FeatomicParameters& p, const double* dl_dx,
                            int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps,
                            ComputeControl& control, const GradientChecks& checks);

}  // namespace korvex
