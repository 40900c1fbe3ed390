/*
 * Declares one registration function per gradient family, plus register_gradient_errors.
 * module.cpp calls each of them on the single _gradients module.
 */
#pragma once
// One registration function per family with gradients; module.cpp calls them.
#include <pybind11/pybind11.h>

namespace korvex::bindings {

namespace py = pybind11;

// Takes the values module as well, since the calculators, ComputeControl and CancelledError belong
// to it.
void register_gradient_errors(py::module_& m, const py::module_& values_module);
void register_matrix_gradients(py::module_& m);
void register_soap_gradients(py::module_& m);
void register_soapturbo_gradients(py::module_& m);
void register_acsf_gradients(py::module_& m);
void register_c00ps_mlff_gradients(py::module_& m);
void register_mtp_gradients(py::module_& m);
void register_nep_gradients(py::module_& m);
void register_featomic_gradients(py::module_& m);
void register_lode_gradients(py::module_& m);
void register_mbtr_gradients(py::module_& m);
void register_ead_gradients(py::module_& m);
void register_pyxtal_gradients(py::module_& m);

}  // namespace korvex::bindings
