#pragma once
// Derivatives of MTP rows with respect to the displacements of the centre's neighbours, for the road of
// core/gradients.hpp. Every mode's row is a polynomial of moments summed over neighbours, so one centre
// accumulates its moments as the value kernels do, then differentiates the polynomial: forward (one
// tangent per neighbour and direction) for the Jacobian, reverse (one adjoint per moment) for the backward
// mode, and finally each moment through its neighbours' radial functions and unit-vector powers.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/batch.hpp"
#include "core/gradients.hpp"
#include "descriptors/mtp/mlip2_reader.hpp"

namespace korvex {

struct MtpOptions;

// The kernels of one call with checked options: the built-in basis (of `feature_count` columns) when `model`
// is null, else the potential's. `atom_species` holds the species index of every atom of the batch (-1
// outside the species list).
std::unique_ptr<GradientKernels> make_mtp_gradient_kernels(const MtpOptions& options, const OfficialMtpModel* model,
                                                           int64_t feature_count, std::vector<int32_t> atom_species);

}  // namespace korvex
