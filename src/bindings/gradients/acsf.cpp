/*
 * Binds the two ACSF gradient entry points. acsf_jacobian returns the rows with the requested
 * gradients, and acsf_backward returns the loss gradients with respect to positions and strain
 * without storing the Jacobian. Both move the arrays into BatchArrays and hand them to
 * jacobian_entry or backward_entry. Those build the batch view, resolve the control and call back
 * into the lambdas, which forward to the calculator with kAcsfChecks.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/acsf/acsf.hpp"

namespace korvex::bindings {

namespace {

// The first check words errors for non-finite values; the second is for non-finite gradients and
// explains the zeta condition below 1.
constexpr GradientChecks kAcsfChecks{
    {"ACSF", "the eta, zeta and lambda of the G4 and G5 terms"},
    {"ACSF",
     "the zeta of the G4 and G5 terms: below 1 their derivative is infinite where 1 + lambda cos(theta) = 0",
     "gradients"}};

}  // namespace

void register_acsf_gradients(py::module_& m) {
    m.def(
        "acsf_jacobian",
        [](AcsfCalculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
           IntArray pbc, LongArray offsets, const std::vector<std::string>& gradients, const ControlPtr& control) {
            // The arrays live in this lambda's scope for the whole call, since the batch view
            // built from them only points into their buffers.
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            // By default the request covers both positions and strain.
            return jacobian_entry(arrays, gradients, control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return calculator.jacobian(batch, request, resolved, kAcsfChecks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("control") = py::none(),
        "ACSF rows with their gradients: (values, samples, positions, strain); see korvex.gradients.");
    m.def(
        "acsf_backward",
        [](AcsfCalculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
           IntArray pbc, LongArray offsets, const DoubleArray& dl_dx, const ControlPtr& control) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            // dl_dx is expected as atoms x features; backward_entry passes its data with the row
            // and column counts to the calculator.
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      calculator.backward(batch, values, rows, columns, dl_dr, dl_deps, resolved,
                                                          kAcsfChecks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("dL_dX"), py::arg("control") = py::none(),
        "(dL/dr, dL/deps) of ACSF rows for dL/dX (atoms x features), without storing the Jacobian.");
}

}  // namespace korvex::bindings
