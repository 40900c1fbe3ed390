#pragma once
// Many-body tensor representation: Gaussian-broadened histograms of one geometry function over the
// atoms, pairs or triplets of each species combination, per structure (global) or per atom (local).
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/gradients.hpp"

namespace korvex {

enum class MbtrGeometry : int32_t { AtomicNumber = 0, Distance = 1, InverseDistance = 2, Angle = 3, Cosine = 4 };
enum class MbtrWeighting : int32_t { Unity = 0, Exp = 1, InverseSquare = 2, SmoothCutoff = 3 };
enum class MbtrNormalization : int32_t { None = 0, L2 = 1, NAtoms = 2, ValleOganov = 3 };

struct MbtrParameters {
    std::vector<int32_t> species;  // position in the list = species index
    int32_t geometry = 1;          // MbtrGeometry code; others are rejected
    int32_t weighting = 1;         // MbtrWeighting code; unknown codes mean Unity
    int32_t normalization = 0;     // MbtrNormalization code; unknown codes mean None
    double grid_min = 0.0;
    double grid_max = 6.0;
    double grid_sigma = 0.1;
    int32_t grid_n = 50;
    bool normalize_gaussians = true;  // unit-area (true) or unit-height (false) Gaussians
    double scale = 0.5;               // Exp decay constant
    double threshold = 0.001;         // Exp weights below it count as 0
    double r_cut = 6.0;               // InverseSquare and SmoothCutoff cutoff
    double sharpness = 2.0;           // SmoothCutoff exponent
    bool local = false;               // one row per atom instead of one per structure
};

struct MbtrShape {
    int64_t rows = 0;
    int64_t columns = 0;
};

// Checks the batch, the species and the parameters (in that order) and returns the result shape.
// Nothing is allocated from the parameters before this has passed.
MbtrShape validate_mbtr(const StructureBatch& batch, const MbtrParameters& params);

// Radius of the neighbour search: wide enough for every contribution the weighting keeps.
double mbtr_neighbor_radius(const MbtrParameters& params);

// Fills `out` (zero-filled, shape from validate_mbtr) structure by structure on the calling thread.
// `params` must have passed validate_mbtr for this batch.
void compute_mbtr(const StructureBatch& batch, const MbtrParameters& params, double* out, ComputeControl& control);

// The rows with their positions and strain gradients; checks as for compute_mbtr (validate_mbtr included).
// Global rows have every atom of their structure as samples.
JacobianResult mbtr_jacobian(const StructureBatch& batch, const MbtrParameters& params, GradientRequest request,
                             ComputeControl& control, const GradientChecks& checks);

// dL/dr (atoms x 3) and dL/deps (structures x 3 x 3) for dL/dX (dl_dx_rows x dl_dx_columns), without storing
// the Jacobian; checks as for compute_mbtr, then the shape of dL/dX.
void mbtr_backward(const StructureBatch& batch, const MbtrParameters& params, const double* dl_dx, int64_t dl_dx_rows,
                   int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                   const GradientChecks& checks);

}  // namespace korvex
