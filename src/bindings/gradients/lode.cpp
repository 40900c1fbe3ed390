/*
 * Registers featomic_lode_jacobian and featomic_lode_backward. Each call first turns its keywords
 * into FeatomicParameters through lode_parameters, then passes them with kLodeChecks to the LODE
 * gradient functions. KORVEX_LODE_ARGS gives the keyword names and defaults in the order of
 * lode_parameters' parameters, because def_function_gradient_entries takes each keyword's type
 * from that function.
 */
#include <string>
#include <utility>
#include <vector>

#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/featomic/lode_gradients.hpp"

namespace korvex::bindings {

namespace {

// Both entries share one constant, so jacobian and backward report their checks with the same
// wording.
constexpr GradientChecks kLodeChecks{{"Featomic descriptor", "density_width, k_cutoff and exponent"},
                                     {"Featomic descriptor", "density_width, k_cutoff and exponent", "gradients"}};

// The keywords of compute_featomic_spherical's LODE kind.
FeatomicParameters lode_parameters(std::vector<int32_t> species, double cutoff, double density_width,
                                   int32_t max_radial, int32_t max_angular, double k_cutoff, int32_t exponent,
                                   double radial_radius, int32_t num_threads) {
    // The fields shared with the other expansions are filled first. The three LODE-only settings
    // are then written over the result.
    FeatomicParameters params = featomic_expansion_parameters(std::move(species), cutoff, density_width, max_radial,
                                                              max_angular, num_threads);
    params.k_cutoff = k_cutoff;
    params.exponent = exponent;
    params.radial_radius = radial_radius;
    return params;
}

}  // namespace

// The keywords after the batch, as compute_featomic_spherical takes them (without kind).
#define KORVEX_LODE_ARGS                                                                                         \
    py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,      \
        py::arg("max_angular") = 4, py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1,                          \
        py::arg("radial_radius") = 0.0, py::arg("num_threads") = 0

void register_lode_gradients(py::module_& m) {
    // The "atoms" argument only names the rows in the backward docstring. lode_parameters runs
    // before the batch arrays are turned into a StructureBatch.
    def_function_gradient_entries(
        m, "featomic_lode", "LODE (compute_featomic_spherical, kind 4)", "atoms", lode_parameters,
        [](const StructureBatch& batch, FeatomicParameters& params, GradientRequest request,
           ComputeControl& control) { return featomic_lode_jacobian(batch, params, request, control, kLodeChecks); },
        [](const StructureBatch& batch, FeatomicParameters& params, const double* dl_dx, int64_t rows,
           int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& control) {
            // params binds as a non-const reference because def_function_gradient_entries passes
            // its own local Parameters object, made fresh for each call.
            featomic_lode_backward(batch, params, dl_dx, rows, columns, dl_dr, dl_deps, control, kLodeChecks);
        },
        KORVEX_LODE_ARGS);
}

#undef KORVEX_LODE_ARGS

}  // namespace korvex::bindings
