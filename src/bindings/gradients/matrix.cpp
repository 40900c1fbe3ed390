#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/matrix/gradients.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kCoulombMatrixChecks{kCoulombMatrixFinite,
                                              {"Coulomb matrix", "exponent and atoms at the same place", "gradients"}};
constexpr GradientChecks kMatrixChecks{kMatrixFinite,
                                       {"matrix descriptor", "exponent, the Ewald parameters and atoms at the same place",
                                        "gradients"}};

// `<prefix>_jacobian` and `<prefix>_backward` taking the batch, then the values call's own parameters
// (`Parameters...`, named by `names`), which `settings` checks and turns into a MatrixSettings.
template <class... Parameters, class Settings, class... Names>
void def_matrix_gradients(py::module_& m, const std::string& prefix, const std::string& family, Settings settings,
                          const GradientChecks& checks, Names... names) {
    m.def(
        (prefix + "_jacobian").c_str(),
        [settings, checks](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                           LongArray offsets, Parameters... parameters, const std::vector<std::string>& gradients,
                           const std::string& layout, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            return jacobian_entry(arrays, gradients, layout, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return matrix_jacobian(batch, settings(batch, parameters...), request, resolved,
                                                             checks);
                                  });
        },
        KORVEX_BATCH_ARGS, names..., py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("layout") = "dense", py::arg("control") = py::none(), (family + kJacobianDoc).c_str());
    m.def(
        (prefix + "_backward").c_str(),
        [settings, checks](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                           LongArray offsets, Parameters... parameters, const DoubleArray& dl_dx,
                           const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      matrix_backward(batch, settings(batch, parameters...), values, rows, columns,
                                                      dl_dr, dl_deps, resolved, checks);
                                  });
        },
        KORVEX_BATCH_ARGS, names..., py::arg("dL_dX"), py::arg("control") = py::none(),
        ("(dL/dr, dL/deps) of " + family + " rows for dL/dX (structures x features), without storing the Jacobian.")
            .c_str());
}

}  // namespace

void register_matrix_gradients(py::module_& m) {
    def_matrix_gradients<int64_t, std::string, double>(
        m, "coulomb_matrix", "Coulomb matrix",
        [](const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation, double exponent) {
            return check_coulomb_matrix_gradients(batch, n_atoms_max, permutation, exponent);
        },
        kCoulombMatrixChecks, py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4);
    def_matrix_gradients<int64_t, std::string, double, int, double, double, double, double, double>(
        m, "matrix", "Sine, Ewald sum or Coulomb matrix",
        [](const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation, double exponent, int kind,
           double accuracy, double w, double r_cut, double g_cut, double a) {
            return check_matrix_gradients(batch, n_atoms_max, permutation, exponent, kind,
                                          EwaldParameters{accuracy, w, r_cut, g_cut, a});
        },
        kMatrixChecks, py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("kind") = 0,
        py::arg("accuracy") = 1e-05, py::arg("w") = 1.0, py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0,
        py::arg("a") = 0.0);
}

}  // namespace korvex::bindings
