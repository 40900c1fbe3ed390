/*
 * Turns the MBTR keywords into one MbtrParameters value and names those keywords for pybind11, so
 * every entry that takes them binds them alike. pybind11 maps keywords to the bound function's
 * parameters by position. The macro's list must therefore follow mbtr_parameters' parameter order,
 * starting at species.
 */
#pragma once
// The MBTR keywords, shared by compute_mbtr and its gradient entries.
#include <utility>
#include <vector>

#include "bindings/entry.hpp"
#include "descriptors/mbtr/mbtr.hpp"

namespace korvex::bindings {

// Copies each argument unchanged into its field, moving species in, and checks nothing; range
// checks are left to the caller, as compute_mbtr does through validate_mbtr.
inline MbtrParameters mbtr_parameters(std::vector<int32_t> species, int32_t geometry, int32_t weighting,
                                      int32_t normalization, double grid_min, double grid_max, double grid_sigma,
                                      int32_t grid_n, bool normalize_gaussians, double scale, double threshold,
                                      double r_cut, double sharpness, bool local) {
    MbtrParameters params;
    params.species = std::move(species);
    params.geometry = geometry;
    params.weighting = weighting;
    params.normalization = normalization;
    params.grid_min = grid_min;
    params.grid_max = grid_max;
    params.grid_sigma = grid_sigma;
    params.grid_n = grid_n;
    params.normalize_gaussians = normalize_gaussians;
    params.scale = scale;
    params.threshold = threshold;
    params.r_cut = r_cut;
    params.sharpness = sharpness;
    params.local = local;
    return params;
}

}  // namespace korvex::bindings

// The keywords after the batch, in mbtr_parameters' order, with their defaults.
#define KORVEX_MBTR_ARGS                                                                                             \
    py::arg("species"), py::arg("geometry") = 1, py::arg("weighting") = 1, py::arg("normalization") = 0,          \
        py::arg("grid_min") = 0.0, py::arg("grid_max") = 6.0, py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50, \
        py::arg("normalize_gaussians") = true, py::arg("scale") = 0.5, py::arg("threshold") = 0.001,                \
        py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0, py::arg("local") = false
