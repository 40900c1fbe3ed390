/*
 * Exposes SoapCalculator and SoapOptions to Python. compute builds a batch, resolves the control,
 * and releases the interpreter lock for the calculator's work. It hands the calculator an
 * allocation callback: the calculator calls it with the rows and columns it settled on. The
 * callback retakes the lock, creates the NumPy array and returns its writable buffer, which the
 * calculator then fills without the lock.
 */
#include <memory>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/soap/calculator.hpp"

namespace korvex::bindings {

namespace {

py::array_t<double> compute_soap(SoapCalculator& calculator, const AtomicNumberArray& numbers, const DoubleArray& positions,
                                 const DoubleArray& cells, const IntArray& pbc, const LongArray& offsets,
                                 const ControlPtr& control_arg, int /*num_threads: the options decide*/,
                                 bool inner_average, bool outer_average) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    const StructureBatch batch = make_structure_batch(arrays);
    // *control below relies on resolve_control returning a non-null pointer when the caller passed
    // None.
    const ControlPtr control = resolve_control(control_arg);
    // The result is sized only after the calculator's checks, so it is never allocated from options
    // that failed validation; allocation needs the interpreter lock back for a moment.
    py::array_t<double> result;
    {
        // The scope closes before the return, so the lock is held again when result is handed back
        // to Python.
        py::gil_scoped_release release;
        // If the calculator throws before calling the callback, result stays empty and the
        // exception propagates; each call of the callback replaces result.
        calculator.compute(batch, inner_average, outer_average, *control, [&](int64_t rows, int64_t columns) {
            py::gil_scoped_acquire acquire;
            // A request for 3 rows and 100 columns yields a C-ordered 3 by 100 array of doubles.
            result = py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
            // The buffer stays valid after the lock is dropped again, because result still owns
            // the array.
            return result.mutable_data();
        });
    }
    return result;
}

}  // namespace

void register_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator, std::shared_ptr<SoapCalculator>>(m, "SoapCalculator")
        .def(py::init([](const SoapOptions& options) { return std::make_shared<SoapCalculator>(options); }))
        .def_property_readonly("feature_count", &SoapCalculator::feature_count)
        .def_property_readonly("species", [](const SoapCalculator& c) { return c.options().species; })
        .def("close", &SoapCalculator::close)
        .def("closed", &SoapCalculator::closed)
        .def("compute", &compute_soap, KORVEX_BATCH_ARGS, py::arg("control") = py::none(), py::arg("num_threads") = 0,
             py::arg("inner_average") = true, py::arg("outer_average") = false);
}

void register_soap_options(py::module_& m) {
    // compute passes its own inner_average and outer_average arguments to the calculator, beside
    // these option fields of the same names.
    py::class_<SoapOptions>(m, "SoapOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapOptions::species)
        .def_readwrite("r_cut", &SoapOptions::r_cut)
        .def_readwrite("n_max", &SoapOptions::n_max)
        .def_readwrite("l_max", &SoapOptions::l_max)
        .def_readwrite("sigma", &SoapOptions::sigma)
        .def_readwrite("radial_basis", &SoapOptions::radial_basis)
        .def_readwrite("alphas", &SoapOptions::alphas)
        .def_readwrite("betas", &SoapOptions::betas)
        .def_readwrite("radial_grid", &SoapOptions::radial_grid)
        .def_readwrite("radial_weights", &SoapOptions::radial_weights)
        .def_readwrite("radial_values", &SoapOptions::radial_values)
        .def_readwrite("weighting_function", &SoapOptions::weighting_function)
        .def_readwrite("weighting_has_w0", &SoapOptions::weighting_has_w0)
        .def_readwrite("weighting_has_function", &SoapOptions::weighting_has_function)
        .def_readwrite("weighting_r0", &SoapOptions::weighting_r0)
        .def_readwrite("weighting_c", &SoapOptions::weighting_c)
        .def_readwrite("weighting_d", &SoapOptions::weighting_d)
        .def_readwrite("weighting_m", &SoapOptions::weighting_m)
        .def_readwrite("weighting_threshold", &SoapOptions::weighting_threshold)
        .def_readwrite("weighting_w0", &SoapOptions::weighting_w0)
        .def_readwrite("species_weights", &SoapOptions::species_weights)
        .def_readwrite("compression", &SoapOptions::compression)
        .def_readwrite("inner_average", &SoapOptions::inner_average)
        .def_readwrite("outer_average", &SoapOptions::outer_average)
        .def_readwrite("num_threads", &SoapOptions::num_threads);
}

}  // namespace korvex::bindings
