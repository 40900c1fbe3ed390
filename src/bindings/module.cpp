/*
 * Defines the _descriptor_cpp extension module and fills it by calling each family's registration
 * function in turn. The cancellation error and the compute control come first, then the functional
 * entries, then the calculator classes, then their option classes.
 */
#include <omp.h>

#include "bindings/registry.hpp"

PYBIND11_MODULE(_descriptor_cpp, m) {
    using namespace korvex::bindings;
    m.doc() = "Korvex periodic SOAP and ACSF CPU descriptors";
    // A parallel region opened inside another runs on the calling thread only.
    omp_set_max_active_levels(1);

    register_cancelled_error(m);
    register_compute_control(m);

    register_neighbor_graph(m);
    register_coulomb_matrix(m);
    register_matrix(m);
    register_mbtr(m);
    register_ead(m);
    register_pyxtal(m);
    register_featomic_atomic_composition(m);
    register_featomic_sorted_distances(m);
    register_featomic_neighbor_list(m);
    register_featomic_spherical(m);
    register_featomic_spherical_by_pair(m);

    register_soap_calculator(m);
    register_soapturbo_calculator(m);
    register_acsf_calculator(m);
    register_c00ps_mlff_calculator(m);
    register_mtp_calculator(m);
    register_nep_calculator(m);

    register_soap_options(m);
    register_c00ps_mlff_options(m);
    register_soapturbo_options(m);
    register_acsf_options(m);
    register_mtp_options(m);
    register_nep_options(m);
}
