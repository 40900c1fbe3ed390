/*
 * Packs the PyXtal arguments into a PyxtalParameters value, field by field and with no checks, so
 * every entry that calls it builds the parameters the same way.
 */
#pragma once
// The parameters of compute_pyxtal as its values and gradient entries take them.
#include <cstdint>
#include <utility>
#include <vector>

#include "descriptors/pyxtal/pyxtal.hpp"

namespace korvex::bindings {

// Unlike compute_pyxtal, there is no control here, so rfac0 directly follows diagonal; both
// vectors are moved in, not copied.
inline PyxtalParameters pyxtal_parameters(int32_t kind, int32_t n_max, int32_t l_max, double cutoff, double alpha,
                                          bool weight_on, bool normalize_u, double weight_scale, int32_t twojmax,
                                          int32_t diagonal, double rfac0, std::vector<double> neighbor_weights,
                                          double rmin0, double rcutfac, std::vector<double> neighbor_radii) {
    PyxtalParameters params;
    params.kind = kind;
    params.n_max = n_max;
    params.l_max = l_max;
    params.cutoff = cutoff;
    params.alpha = alpha;
    params.weight_on = weight_on;
    params.normalize_u = normalize_u;
    params.weight_scale = weight_scale;
    params.twojmax = twojmax;
    params.diagonal = diagonal;
    params.rfac0 = rfac0;
    params.neighbor_weights = std::move(neighbor_weights);
    params.rmin0 = rmin0;
    params.rcutfac = rcutfac;
    params.neighbor_radii = std::move(neighbor_radii);
    return params;
}

}  // namespace korvex::bindings
