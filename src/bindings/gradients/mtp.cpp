/*
 * Registers mtp_jacobian and mtp_backward for MtpCalculator with BackwardRows::offered. With
 * values=True, mtp_backward returns the rows third.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/mtp/mtp.hpp"

namespace korvex::bindings {

void register_mtp_gradients(py::module_& m) {
    constexpr GradientChecks checks{{"MTP", "the radial basis and its coefficients"},
                                    {"MTP", "the radial basis and its coefficients", "gradients"}};
    def_gradient_entries<MtpCalculator, BackwardRows::offered>(m, "mtp", "MTP", checks);
}

}  // namespace korvex::bindings
