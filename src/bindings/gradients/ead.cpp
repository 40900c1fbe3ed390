#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/ead/ead.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kEadChecks{{"EAD", "eta, rs, cutoff and max_degree"},
                                    {"EAD", "eta, rs, cutoff and max_degree", "gradients"}};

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
    m.def(
        "ead_jacobian",
        [](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets,
           int32_t max_degree, double cutoff, std::vector<double> eta, std::vector<double> rs,
           const std::vector<std::string>& gradients, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            const EadParameters params = ead_parameters(max_degree, cutoff, std::move(eta), std::move(rs));
            return jacobian_entry(arrays, gradients, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return ead_jacobian(batch, params, request, resolved, kEadChecks);
                                  });
        },
        KORVEX_BATCH_ARGS, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"), py::arg("rs"),
        py::arg("gradients") = std::vector<std::string>{"positions", "strain"}, py::arg("control") = py::none(),
        "EAD rows with their gradients: (values, samples, positions, strain); see korvex.gradients.");
    m.def(
        "ead_backward",
        [](AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets,
           int32_t max_degree, double cutoff, std::vector<double> eta, std::vector<double> rs,
           const DoubleArray& dl_dx, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            const EadParameters params = ead_parameters(max_degree, cutoff, std::move(eta), std::move(rs));
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      ead_backward(batch, params, values, rows, columns, dl_dr, dl_deps, resolved,
                                                   kEadChecks);
                                  });
        },
        KORVEX_BATCH_ARGS, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"), py::arg("rs"),
        py::arg("dL_dX"), py::arg("control") = py::none(),
        "(dL/dr, dL/deps) of EAD rows for dL/dX (atoms x features), without storing the Jacobian.");
}

}  // namespace korvex::bindings
