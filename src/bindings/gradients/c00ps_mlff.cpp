/*
 * Registers the C00PS-MLFF Jacobian and backward entries through the generic def_gradient_entries
 * under the c00ps_mlff name, with the same parameter hint for non-finite values and gradients.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"

namespace korvex::bindings {

void register_c00ps_mlff_gradients(py::module_& m) {
    constexpr GradientChecks checks{{"C00PS-MLFF", "r_cut, the normalisations and the weights"},
                                    {"C00PS-MLFF", "r_cut, the normalisations and the weights", "gradients"}};
    def_gradient_entries<C00PSMlffCalculator>(m, "c00ps_mlff", "C00PS-MLFF", checks);
}

}  // namespace korvex::bindings
