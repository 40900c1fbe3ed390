#pragma once
// PyXtal-compatible per-atom descriptors: the SO3 power spectrum (kind 0) and the SO4 bispectrum in
// three weightings (kinds 1, 2, 3).
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"
#include "descriptors/pyxtal/pyxtal_parameters.hpp"

namespace korvex {

struct PyxtalShape {
    int64_t rows = 0;
    int64_t columns = 0;
};

// Checks the batch and the parameters in the documented order and returns the result shape, with
// every size computed in checked 64-bit arithmetic before anything is built.
PyxtalShape validate_pyxtal(const StructureBatch& batch, const PyxtalParameters& params);

// Fills `out` (zero-filled, shape from validate_pyxtal). Structures run on the shared parallel loop,
// or the atoms of a batch with one structure; rows do not depend on the thread count.
void compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& params, double* out,
                    ComputeControl& control);

// The rows with their positions and strain gradients; checks as for compute_pyxtal (validate_pyxtal included).
JacobianResult pyxtal_jacobian(const StructureBatch& batch, const PyxtalParameters& params, GradientRequest request,
                               ComputeControl& control, const GradientChecks& checks);

// dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns, one row per atom),
// without storing the Jacobian; checks as for compute_pyxtal, then the shape of dL/dX.
void pyxtal_backward(const StructureBatch& batch, const PyxtalParameters& params, const double* dl_dx,
                     int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                     const GradientChecks& checks);

}  // namespace korvex
