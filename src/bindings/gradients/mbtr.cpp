/*
 * Registers mbtr_jacobian and mbtr_backward. Keywords come from KORVEX_MBTR_ARGS and are gathered
 * by mbtr_parameters, and both entries pass kMbtrChecks to the MBTR gradient functions.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "bindings/mbtr_arguments.hpp"
#include "descriptors/mbtr/mbtr.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kMbtrChecks{
    {"MBTR", "grid_sigma, scale, r_cut and sharpness"},
    {"MBTR", "grid_sigma, scale, r_cut and sharpness (below 1 its slope is infinite at zero distance)", "gradients"}};

}  // namespace

void register_mbtr_gradients(py::module_& m) {
    // Global rows have every atom of their structure as samples.
    def_function_gradient_entries(
        m, "mbtr", "MBTR", "rows", mbtr_parameters,
        [](const StructureBatch& batch, const MbtrParameters& params, GradientRequest request,
           ComputeControl& control) { return mbtr_jacobian(batch, params, request, control, kMbtrChecks); },
        [](const StructureBatch& batch, const MbtrParameters& params, const double* dl_dx, int64_t rows,
           int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& control) {
            mbtr_backward(batch, params, dl_dx, rows, columns, dl_dr, dl_deps, control, kMbtrChecks);
        },
        KORVEX_MBTR_ARGS);
}

}  // namespace korvex::bindings
