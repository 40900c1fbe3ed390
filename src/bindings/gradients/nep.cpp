/*
 * Registers nep_jacobian and nep_backward for NepCalculator without backward rows, so nep_backward
 * returns only (dL/dr, dL/deps).
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/nep/nep.hpp"

namespace korvex::bindings {

void register_nep_gradients(py::module_& m) {
    constexpr GradientChecks checks{{"NEP", "the model's descriptor parameters"},
                                    {"NEP", "the model's descriptor parameters", "gradients"}};
    def_gradient_entries<NepCalculator>(m, "nep", "NEP", checks);
}

}  // namespace korvex::bindings
