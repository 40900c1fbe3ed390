#include <memory>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/nep/nep.hpp"

namespace korvex::bindings {

namespace {

py::array_t<double> compute_nep(NepCalculator& calculator, IntArray numbers, DoubleArray positions, DoubleArray cells,
                                IntArray pbc, LongArray offsets, const ControlPtr& control) {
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

void register_nep_calculator(py::module_& m) {
    py::class_<NepCalculator, std::shared_ptr<NepCalculator>>(m, "NepCalculator")
        .def(py::init<NepOptions>())
        .def_property_readonly("feature_count", &NepCalculator::feature_count)
        .def_property_readonly("species", &NepCalculator::species)
        .def_property_readonly("model_path", [](const NepCalculator& c) { return c.model().model_path; })
        .def_property_readonly("radial_cutoff", [](const NepCalculator& c) { return c.model().radial_cutoff; })
        .def_property_readonly("angular_cutoff", [](const NepCalculator& c) { return c.model().angular_cutoff; })
        .def_property_readonly("n_max_radial", [](const NepCalculator& c) { return c.model().n_max_radial; })
        .def_property_readonly("n_max_angular", [](const NepCalculator& c) { return c.model().n_max_angular; })
        .def_property_readonly("l_max", [](const NepCalculator& c) { return c.model().l_max; })
        .def("close", &NepCalculator::close)
        .def("closed", &NepCalculator::closed)
        .def("compute", &compute_nep, KORVEX_BATCH_ARGS, py::arg("control") = py::none());
}

void register_nep_options(py::module_& m) {
    py::class_<NepOptions>(m, "NepOptions")
        .def(py::init<>())
        .def_readwrite("model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace korvex::bindings
