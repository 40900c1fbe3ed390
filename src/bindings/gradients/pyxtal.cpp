#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "bindings/pyxtal_parameters.hpp"
#include "descriptors/pyxtal/pyxtal.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kPyxtalChecks{{"PyXtal descriptor", "alpha, the weights and the radii"},
                                       {"PyXtal descriptor", "alpha, the weights and the radii", "gradients"}};

// compute_pyxtal's keywords in its order, without its control.
#define KORVEX_PYXTAL_ARGS                                                                                            \
    py::arg("kind") = 0, py::arg("n_max") = 3, py::arg("l_max") = 3, py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, \
        py::arg("weight_on") = false, py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0,                   \
        py::arg("twojmax") = 3, py::arg("diagonal") = 3, py::arg("rfac0") = 1.0,                                       \
        py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0, py::arg("rcutfac") = 1.0,         \
        py::arg("neighbor_radii") = std::vector<double>{}

}  // namespace

void register_pyxtal_gradients(py::module_& m) {
    m.def(
        "pyxtal_jacobian",
        [](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets,
           int32_t kind, int32_t n_max, int32_t l_max, double cutoff, double alpha, bool weight_on, bool normalize_u,
           double weight_scale, int32_t twojmax, int32_t diagonal, double rfac0, std::vector<double> neighbor_weights,
           double rmin0, double rcutfac, std::vector<double> neighbor_radii, const std::vector<std::string>& gradients,
           const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            const PyxtalParameters params = pyxtal_parameters(
                kind, n_max, l_max, cutoff, alpha, weight_on, normalize_u, weight_scale, twojmax, diagonal, rfac0,
                std::move(neighbor_weights), rmin0, rcutfac, std::move(neighbor_radii));
            return jacobian_entry(arrays, gradients, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return pyxtal_jacobian(batch, params, request, resolved, kPyxtalChecks);
                                  });
        },
        KORVEX_BATCH_ARGS, KORVEX_PYXTAL_ARGS, py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("control") = py::none(),
        "compute_pyxtal rows (every kind) with their gradients: (values, samples, positions, strain); see "
        "korvex.gradients.");
    m.def(
        "pyxtal_backward",
        [](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets,
           int32_t kind, int32_t n_max, int32_t l_max, double cutoff, double alpha, bool weight_on, bool normalize_u,
           double weight_scale, int32_t twojmax, int32_t diagonal, double rfac0, std::vector<double> neighbor_weights,
           double rmin0, double rcutfac, std::vector<double> neighbor_radii, const DoubleArray& dl_dx,
           const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            const PyxtalParameters params = pyxtal_parameters(
                kind, n_max, l_max, cutoff, alpha, weight_on, normalize_u, weight_scale, twojmax, diagonal, rfac0,
                std::move(neighbor_weights), rmin0, rcutfac, std::move(neighbor_radii));
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      pyxtal_backward(batch, params, values, rows, columns, dl_dr, dl_deps, resolved,
                                                      kPyxtalChecks);
                                  });
        },
        KORVEX_BATCH_ARGS, KORVEX_PYXTAL_ARGS, py::arg("dL_dX"), py::arg("control") = py::none(),
        "(dL/dr, dL/deps) of compute_pyxtal rows for dL/dX (atoms x features), without storing the Jacobian.");
}

#undef KORVEX_PYXTAL_ARGS

}  // namespace korvex::bindings
