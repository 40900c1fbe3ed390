/*
 * Declares the registration functions the extension module calls, each adding one family's
 * functions or classes, or a shared type, to the given module. It also defines the py alias for
 * pybind11 that the binding files use.
 */
#pragma once
// One registration function per family; module.cpp calls them in the module's documented order.
#include <pybind11/pybind11.h>

namespace korvex::bindings {

namespace py = pybind11;

// The cancellation error and compute control are registered before every entry that takes a
// control.
void register_cancelled_error(py::module_& m);
void register_compute_control(py::module_& m);
void register_neighbor_graph(py::module_& m);
void register_coulomb_matrix(py::module_& m);
void register_matrix(py::module_& m);
void register_mbtr(py::module_& m);
void register_ead(py::module_& m);
void register_pyxtal(py::module_& m);
void register_featomic_atomic_composition(py::module_& m);
void register_featomic_sorted_distances(py::module_& m);
void register_featomic_neighbor_list(py::module_& m);
void register_featomic_spherical(py::module_& m);
void register_featomic_spherical_by_pair(py::module_& m);
// Calculator and options classes have separate functions, and module.cpp registers every
// calculator before any options class.
void register_acsf_calculator(py::module_& m);
void register_acsf_options(py::module_& m);
void register_mtp_calculator(py::module_& m);
void register_mtp_options(py::module_& m);
void register_soap_calculator(py::module_& m);
void register_soap_options(py::module_& m);
void register_soapturbo_calculator(py::module_& m);
void register_soapturbo_options(py::module_& m);
void register_c00ps_mlff_calculator(py::module_& m);
void register_c00ps_mlff_options(py::module_& m);
void register_nep_calculator(py::module_& m);
void register_nep_options(py::module_& m);

}  // namespace korvex::bindings
