/*
 * Registers the SOAPTurbo gradient entries under "soapturbo", passing two finite-result checks
 * that name the atom widths, their scalings and nf, the second also tagged "gradients".
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/soapturbo/calculator.hpp"

namespace korvex::bindings {

void register_soapturbo_gradients(py::module_& m) {
    constexpr GradientChecks checks{{"SOAPTurbo", "the atom widths, their scalings and nf"},
                                    {"SOAPTurbo", "the atom widths, their scalings and nf", "gradients"}};
    def_gradient_entries<SoapTurboCalculator>(m, "soapturbo", "SOAPTurbo", checks);
}

}  // namespace korvex::bindings
