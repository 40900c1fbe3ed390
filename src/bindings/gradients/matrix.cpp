/*
 * Registers jacobian and backward entries for two matrix families that share one pair of lambdas
 * through def_matrix_gradients. The gather functions only store the keywords. Each argument
 * struct's settings(batch) derives MatrixSettings by checking those keywords against the batch,
 * inside every jacobian or backward call. A bad setting therefore fails within the call rather
 * than when the keywords are gathered.
 */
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

// The entries' keywords as given: their settings are checked against the batch, inside the call.
struct CoulombMatrixArguments {
    int64_t n_atoms_max;
    std::string permutation;
    double exponent;

    // Takes the batch, so it cannot run when the keywords are gathered. It is evaluated once per
    // jacobian or backward call.
    MatrixSettings settings(const StructureBatch& batch) const {
        return check_coulomb_matrix_gradients(batch, n_atoms_max, permutation, exponent);
    }
};

CoulombMatrixArguments coulomb_matrix_arguments(int64_t n_atoms_max, std::string permutation, double exponent) {
    return {n_atoms_max, std::move(permutation), exponent};
}

struct MatrixArguments {
    int64_t n_atoms_max;
    std::string permutation;
    double exponent;
    int kind;
    EwaldParameters ewald;

    MatrixSettings settings(const StructureBatch& batch) const {
        return check_matrix_gradients(batch, n_atoms_max, permutation, exponent, kind, ewald);
    }
};

// The five trailing keywords are grouped into EwaldParameters in the order accuracy, w, r_cut,
// g_cut, a. This matches the py::arg order in register_matrix_gradients.
MatrixArguments matrix_arguments(int64_t n_atoms_max, std::string permutation, double exponent, int kind,
                                 double accuracy, double w, double r_cut, double g_cut, double a) {
    return {n_atoms_max, std::move(permutation), exponent, kind, EwaldParameters{accuracy, w, r_cut, g_cut, a}};
}

// Arguments can be any type with a const settings(const StructureBatch&) returning MatrixSettings.
// checks points to a namespace-scope constant, so the lambdas can capture the pointer by value.
template <class Arguments, class... Keywords, class... Names>
void def_matrix_gradients(py::module_& m, const std::string& prefix, const std::string& family,
                          Arguments (*gather)(Keywords...), const GradientChecks* checks, Names... names) {
    def_function_gradient_entries(
        m, prefix, family, "structures", gather,
        [checks](const StructureBatch& batch, const Arguments& arguments, GradientRequest request,
                 ComputeControl& control) {
            // settings is computed inside the lambda that jacobian_entry runs without the GIL.
            return matrix_jacobian(batch, arguments.settings(batch), request, control, *checks);
        },
        [checks](const StructureBatch& batch, const Arguments& arguments, const double* dl_dx, int64_t rows,
                 int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& control) {
            // The settings are rechecked here, independently of any earlier jacobian call with the
            // same keywords.
            matrix_backward(batch, arguments.settings(batch), dl_dx, rows, columns, dl_dr, dl_deps, control, *checks);
        },
        names...);
}

}  // namespace

void register_matrix_gradients(py::module_& m) {
    // The keyword order must match coulomb_matrix_arguments' parameters (n_atoms_max, permutation,
    // exponent).
    def_matrix_gradients(m, "coulomb_matrix", "Coulomb matrix", coulomb_matrix_arguments, &kCoulombMatrixChecks,
                         py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4);
    // kind defaults to 0. Its meaning is interpreted only by check_matrix_gradients.
    def_matrix_gradients(m, "matrix", "Sine, Ewald sum or Coulomb matrix", matrix_arguments, &kMatrixChecks,
                         py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4,
                         py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0, py::arg("r_cut") = 0.0,
                         py::arg("g_cut") = 0.0, py::arg("a") = 0.0);
}

}  // namespace korvex::bindings
