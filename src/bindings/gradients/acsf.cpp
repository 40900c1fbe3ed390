#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/acsf/acsf.hpp"

namespace korvex::bindings {

void register_acsf_gradients(py::module_& m) {
    constexpr GradientChecks checks{
        {"ACSF", "the eta, zeta and lambda of the G4 and G5 terms"},
        {"ACSF",
         "the zeta of the G4 and G5 terms: below 1 their derivative is infinite where 1 + lambda cos(theta) = 0",
         "gradients"}};
    def_gradient_entries<AcsfCalculator>(m, "acsf", "ACSF", checks);
}

}  // namespace korvex::bindings
