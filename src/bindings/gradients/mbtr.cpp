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
    m.def(
        "mbtr_jacobian",
        [](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets,
           std::vector<int32_t> species, int32_t geometry, int32_t weighting, int32_t normalization, double grid_min,
           double grid_max, double grid_sigma, int32_t grid_n, bool normalize_gaussians, double scale,
           double threshold, double r_cut, double sharpness, bool local, const std::vector<std::string>& gradients,
           const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            const MbtrParameters params =
                mbtr_parameters(std::move(species), geometry, weighting, normalization, grid_min, grid_max,
                                grid_sigma, grid_n, normalize_gaussians, scale, threshold, r_cut, sharpness, local);
            return jacobian_entry(arrays, gradients, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return mbtr_jacobian(batch, params, request, resolved, kMbtrChecks);
                                  });
        },
        KORVEX_BATCH_ARGS, KORVEX_MBTR_ARGS, py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("control") = py::none(),
        "MBTR rows with their gradients: (values, samples, positions, strain); global rows have every atom of "
        "their structure as samples; see korvex.gradients.");
    m.def(
        "mbtr_backward",
        [](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets,
           std::vector<int32_t> species, int32_t geometry, int32_t weighting, int32_t normalization, double grid_min,
           double grid_max, double grid_sigma, int32_t grid_n, bool normalize_gaussians, double scale,
           double threshold, double r_cut, double sharpness, bool local, const DoubleArray& dl_dx,
           const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            const MbtrParameters params =
                mbtr_parameters(std::move(species), geometry, weighting, normalization, grid_min, grid_max,
                                grid_sigma, grid_n, normalize_gaussians, scale, threshold, r_cut, sharpness, local);
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      mbtr_backward(batch, params, values, rows, columns, dl_dr, dl_deps, resolved,
                                                    kMbtrChecks);
                                  });
        },
        KORVEX_BATCH_ARGS, KORVEX_MBTR_ARGS, py::arg("dL_dX"), py::arg("control") = py::none(),
        "(dL/dr, dL/deps) of MBTR rows for dL/dX (rows x features), without storing the Jacobian.");
}

}  // namespace korvex::bindings
