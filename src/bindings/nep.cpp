/*
 * Exposes NepCalculator and NepOptions to Python. The calculator is built from the options with
 * the interpreter lock released and is held through a shared_ptr. Its read-only properties forward
 * fields of the loaded model through model() on each access. compute goes through
 * compute_atom_rows, with feature_count as the row width and kNepFinite as the finite-result
 * check.
 */
#include <memory>
#include <utility>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/nep/nep.hpp"

namespace korvex::bindings {

namespace {

// Model name and the parameters to suspect, handed to compute_atom_rows when a result value is not
// finite.
constexpr FiniteResultCheck kNepFinite{"NEP", "the model's descriptor parameters"};

}  // namespace

void register_nep_calculator(py::module_& m) {
    py::class_<NepCalculator, std::shared_ptr<NepCalculator>>(m, "NepCalculator")
        // Reading a large model takes seconds: other Python threads run meanwhile. The options are the
        // caller's copy, taken while the lock was held.
        .def(py::init([](NepOptions options) {
            // options is passed as an lvalue, so make_shared hands it to the constructor as such
            // rather than moving it.
            return without_gil([&] { return std::make_shared<NepCalculator>(options); });
        }))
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
        .def("compute", &compute_atom_rows<NepCalculator, &NepCalculator::feature_count, kNepFinite>,
             KORVEX_BATCH_ARGS, py::arg("control") = py::none());
}

void register_nep_options(py::module_& m) {
    py::class_<NepOptions>(m, "NepOptions")
        .def(py::init<>())
        .def_readwrite("model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace korvex::bindings
