#pragma once
// PyXtal-compatible per-atom descriptors: the SO3 power spectrum (kind 0) and the SO4 bispectrum in
// three weightings (kinds 1, 2, 3).
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"

namespace korvex {

enum class PyxtalKind : int32_t { So3PowerSpectrum = 0, So4ElementWeighted = 1, So4Weighted = 2, So4Explicit = 3 };

struct PyxtalParameters {
    int32_t kind = 0;
    int32_t n_max = 3;
    int32_t l_max = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;
    std::vector<double> neighbor_radii;
    int32_t twojmax = 3;
    int32_t diagonal = 3;
};

// Every code other than 0, 1 and 3 is the weighted SO4 kind.
PyxtalKind pyxtal_kind(int32_t code);

// Largest degrees accepted. Beyond them the SO4 work per atom (about J^5 / 2 products) grows past anything
// a descriptor needs; the harmonics' normalisation sqrt((l - m)! / (l + m)!) leaves the normal doubles
// once (2 l)! does (l > 85); and the SO3 radial overlap matrix is no longer positive definite in double
// precision (n_max > 11).
constexpr int32_t kMaxSo3Degree = 85;
constexpr int32_t kMaxSo4DoubledDegree = 24;
constexpr int32_t kMaxSo3RadialFunctions = 11;
// Neighbours of one atom between two looks at the cancel flag: an atom may have millions.
constexpr int64_t kNeighborsBetweenPolls = 256;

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
