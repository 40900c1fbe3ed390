/*
 * Defines the _gradients extension module. It imports the values module, registers the error types
 * against it, then adds each family's gradient entries.
 */
#include "bindings/gradients/registry.hpp"

PYBIND11_MODULE(_gradients, m) {
    using namespace korvex::bindings;
    m.doc() = "Korvex descriptor gradients: positions Jacobians, strain derivatives and vector-Jacobian products";
    // The calculators, ComputeControl and CancelledError are the values module's types.
    const py::module_ values_module = py::module_::import("_descriptor_cpp");
    // If the values module cannot be imported, py::module_::import throws and importing _gradients
    // fails before any entry is registered.
    register_gradient_errors(m, values_module);

    register_matrix_gradients(m);
    register_soap_gradients(m);
    register_soapturbo_gradients(m);
    register_acsf_gradients(m);
    register_c00ps_mlff_gradients(m);
    register_mtp_gradients(m);
    register_nep_gradients(m);
    register_featomic_gradients(m);
    register_lode_gradients(m);
    register_mbtr_gradients(m);
    register_ead_gradients(m);
    register_pyxtal_gradients(m);
}
