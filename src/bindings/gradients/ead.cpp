/*
 * Registers the EAD Jacobian and backward entries through def_function_gradient_entries.
 * ead_parameters turns the keyword arguments into EadParameters, and the two lambdas forward them
 * to ead_jacobian and ead_backward with kEadChecks.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/ead/ead.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kEadChecks{{"EAD", "eta, rs, cutoff and max_degree"},
                                    {"EAD", "eta, rs, cutoff and max_degree", "gradients"}};

// Receives the trailing keyword arguments as given and moves the eta and rs lists into the
// parameters.
EadParameters ead_parameters(int32_t max_degree, double cutoff, std::vector<double> eta, std::vector<double> rs) {
    EadParameters params;
    params.max_degree = max_degree;
    params.cutoff = cutoff;
    params.eta = std::move(eta);
    params.rs = std::move(rs);
    return params;
}

}  // namespace

void register_ead_gradients(py::module_& m) {
    def_function_gradient_entries(
        m, "ead", "EAD", "atoms", ead_parameters,
        [](const StructureBatch& batch, const EadParameters& params, GradientRequest request, ComputeControl& control) {
            return ead_jacobian(batch, params, request, control, kEadChecks);
        },
        [](const StructureBatch& batch, const EadParameters& params, const double* dl_dx, int64_t rows,
           int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& control) {
            ead_backward(batch, params, dl_dx, rows, columns, dl_dr, dl_deps, control, kEadChecks);
        },
        py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"), py::arg("rs"));
}

}  // namespace korvex::bindings
