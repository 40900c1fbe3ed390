#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/c00ps_mlff/c00ps_mlff.hpp"

namespace korvex::bindings {

namespace {

py::array_t<double> compute_c00ps_mlff(C00PSMlffCalculator& calculator, IntArray numbers, DoubleArray positions,
                                       DoubleArray cells, IntArray pbc, LongArray offsets,
                                       const ControlPtr& control) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(batch.atom_count),
                                         static_cast<py::ssize_t>(calculator.feature_count())};
    return compute_into_new_array(shape, false, control, [&](double* out, ComputeControl& resolved) {
        calculator.compute(batch, out, resolved);
    });
}

}  // namespace

void register_c00ps_mlff_calculator(py::module_& m) {
    py::class_<C00PSMlffCalculator, std::shared_ptr<C00PSMlffCalculator>>(m, "C00PSMlffCalculator")
        .def(py::init<C00PSMlffOptions>())
        .def_property_readonly("feature_count", &C00PSMlffCalculator::feature_count)
        .def_property_readonly("species", &C00PSMlffCalculator::species)
        .def_property_readonly("radial_counts", &C00PSMlffCalculator::radial_counts)
        .def("close", &C00PSMlffCalculator::close)
        .def("closed", &C00PSMlffCalculator::closed)
        .def("compute", &compute_c00ps_mlff, KORVEX_BATCH_ARGS, py::arg("control") = py::none());
}

void register_c00ps_mlff_options(py::module_& m) {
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
