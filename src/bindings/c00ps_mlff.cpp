/*
 * Exposes the C00PS-MLFF calculator and its options record to Python. Options are a
 * default-constructed record whose fields Python reads and writes directly. The calculator is
 * constructed from an options object and held by std::shared_ptr. Its compute method goes through
 * compute_atom_rows: it returns one row of feature_count values per atom, computed with the GIL
 * released, and refuses the result if any value is not finite.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"

namespace korvex::bindings {

namespace {

// Used as a reference template argument of compute_atom_rows, so it needs static storage. The
// second string names the parameters the error message points to when a NaN or infinity appears.
constexpr FiniteResultCheck kC00psFinite{"C00PS-MLFF", "r_cut, the normalisations and the weights"};

}  // namespace

void register_c00ps_mlff_calculator(py::module_& m) {
    // The shared_ptr holder lets Python and C++ code share one calculator instance.
    py::class_<C00PSMlffCalculator, std::shared_ptr<C00PSMlffCalculator>>(m, "C00PSMlffCalculator")
        .def(py::init<C00PSMlffOptions>())
        .def_property_readonly("feature_count", &C00PSMlffCalculator::feature_count)
        .def_property_readonly("species", &C00PSMlffCalculator::species)
        .def_property_readonly("radial_counts", &C00PSMlffCalculator::radial_counts)
        .def("close", &C00PSMlffCalculator::close)
        .def("closed", &C00PSMlffCalculator::closed)
        .def("compute", &compute_atom_rows<C00PSMlffCalculator, &C00PSMlffCalculator::feature_count, kC00psFinite>,
             KORVEX_BATCH_ARGS, py::arg("control") = py::none());
}

void register_c00ps_mlff_options(py::module_& m) {
    // Every field is exposed read-write, so Python configures the options object before passing it
    // to the calculator constructor.
    py::class_<C00PSMlffOptions>(m, "C00PSMlffOptions")
        .def(py::init<>())
        .def_readwrite("species", &C00PSMlffOptions::species)
        .def_readwrite("r_cut", &C00PSMlffOptions::r_cut)
        .def_readwrite("n_radial", &C00PSMlffOptions::n_radial)
        .def_readwrite("l_max", &C00PSMlffOptions::l_max)
        .def_readwrite("cutoff_function", &C00PSMlffOptions::cutoff_function)
        .def_readwrite("include_radial", &C00PSMlffOptions::include_radial)
        .def_readwrite("include_angular", &C00PSMlffOptions::include_angular)
        .def_readwrite("normalize_radial", &C00PSMlffOptions::normalize_radial)
        .def_readwrite("normalize_angular", &C00PSMlffOptions::normalize_angular)
        .def_readwrite("super_vector", &C00PSMlffOptions::super_vector)
        .def_readwrite("radial_weight", &C00PSMlffOptions::radial_weight)
        .def_readwrite("angular_weight", &C00PSMlffOptions::angular_weight)
        .def_readwrite("exclude_self_interaction", &C00PSMlffOptions::exclude_self_interaction)
        .def_readwrite("num_threads", &C00PSMlffOptions::num_threads);
}

}  // namespace korvex::bindings
