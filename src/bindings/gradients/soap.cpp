/*
 * Registers soap_jacobian and soap_backward directly, since SoapCalculator's jacobian and backward
 * also take inner_average and outer_average, which def_gradient_entries does not pass. Both
 * entries forward the same two flags and kSoapChecks. The flags' defaults are the same in both
 * entries.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/soap/calculator.hpp"

namespace korvex::bindings {

namespace {

constexpr GradientChecks kSoapChecks{
    {"SOAP", "sigma, r_cut and the species weights"},
    {"SOAP", "the weighting: a power below 1 has an infinite slope where its base vanishes", "gradients"}};

}  // namespace

void register_soap_gradients(py::module_& m) {
    // Unlike the generic entries, this one has no layout keyword, and control comes before the
    // averaging flags.
    m.def(
        "soap_jacobian",
        [](SoapCalculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
           IntArray pbc, LongArray offsets, const std::vector<std::string>& gradients, const ControlPtr& control,
           bool inner_average, bool outer_average) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            // The layout is fixed to "dense", so the tuple always has four items. gradient_request
            // still refuses unknown gradient names and an empty list.
            return jacobian_entry(arrays, gradients, "dense", control,
                                  [&](const StructureBatch& batch, GradientRequest request, ComputeControl& resolved) {
                                      return calculator.jacobian(batch, inner_average, outer_average, request,
                                                                 resolved, kSoapChecks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("gradients") = std::vector<std::string>{"positions", "strain"},
        py::arg("control") = py::none(), py::arg("inner_average") = true, py::arg("outer_average") = false,
        "SOAP rows (averaged as by SoapCalculator.compute) with their gradients: (values, samples, positions, "
        "strain); see korvex.gradients.");
    // There is no values keyword here: SoapCalculator's backward takes no rows output, so this
    // goes through the two-argument backward_entry.
    m.def(
        "soap_backward",
        [](SoapCalculator& calculator, AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
           IntArray pbc, LongArray offsets, const DoubleArray& dl_dx, const ControlPtr& control, bool inner_average,
           bool outer_average) {
            const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                     std::move(offsets)};
            // backward_entry only checks that dL/dX is 2-D. It allocates dL/dr as atoms × 3 and
            // dL/deps as structures × 3 × 3 before calling the lambda.
            return backward_entry(arrays, dl_dx, control,
                                  [&](const StructureBatch& batch, const double* values, int64_t rows, int64_t columns,
                                      double* dl_dr, double* dl_deps, ComputeControl& resolved) {
                                      // The flags must equal those of the matching jacobian or
                                      // values call, so that dL/dX has the layout of the averaged
                                      // rows.
                                      calculator.backward(batch, inner_average, outer_average, values, rows, columns,
                                                          dl_dr, dl_deps, resolved, kSoapChecks);
                                  });
        },
        py::arg("calculator"), KORVEX_BATCH_ARGS, py::arg("dL_dX"), py::arg("control") = py::none(),
        py::arg("inner_average") = true, py::arg("outer_average") = false,
        "(dL/dr, dL/deps) of SOAP rows for dL/dX (rows x features), without storing the Jacobian.");
}

}  // namespace korvex::bindings
