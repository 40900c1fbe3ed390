#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/mtp/mtp.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kMtpChecks{{"MTP", "the radial basis and its coefficients"},
                                    {"MTP", "the radial basis and its coefficients", "gradients"}};

}  // namespace

void register_mtp_gradients(py::module_& m) {
    m.def(
        "mtp_jacobian",
        [](MtpCalculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
           IntArray pbc, LongArray offsets, const std::vector<std::string>& gradients, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            return jacobian_entry(arrays, gradients, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return calculator.jacobian(batch, request, resolved, kMtpChecks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("control") = py::none(),
        "MTP rows with their gradients: (values, samples, positions, strain); see korvex.gradients.");
    m.def(
        "mtp_backward",
        [](MtpCalculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
           IntArray pbc, LongArray offsets, const DoubleArray& dl_dx, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      calculator.backward(batch, values, rows, columns, dl_dr, dl_deps, resolved,
                                                          kMtpChecks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("dL_dX"), py::arg("control") = py::none(),
        "(dL/dr, dL/deps) of MTP rows for dL/dX (atoms x features), without storing the Jacobian.");
}

}  // namespace korvex::bindings
