/*
 * Registers pyxtal_jacobian and pyxtal_backward. pyxtal_parameters gathers the keywords named by
 * KORVEX_PYXTAL_ARGS into PyxtalParameters. These, together with kPyxtalChecks, go to the PyXtal
 * gradient functions. The macro's order must match pyxtal_parameters' parameter list, because each
 * keyword takes its type from that function.
 */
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
    // kind is an ordinary keyword, so this one pair of entries serves every kind. "atoms" names
    // the rows in the backward docstring.
    def_function_gradient_entries(
        m, "pyxtal", "compute_pyxtal (every kind)", "atoms", pyxtal_parameters,
        [](const StructureBatch& batch, const PyxtalParameters& params, GradientRequest request,
           ComputeControl& control) { return pyxtal_jacobian(batch, params, request, control, kPyxtalChecks); },
        [](const StructureBatch& batch, const PyxtalParameters& params, const double* dl_dx, int64_t rows,
           int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& control) {
            // The parameters are gathered anew for each backward call, independently of any
            // jacobian call.
            pyxtal_backward(batch, params, dl_dx, rows, columns, dl_dr, dl_deps, control, kPyxtalChecks);
        },
        KORVEX_PYXTAL_ARGS);
}

#undef KORVEX_PYXTAL_ARGS

}  // namespace korvex::bindings
