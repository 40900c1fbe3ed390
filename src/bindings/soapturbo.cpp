/*
 * Exposes SoapTurboCalculator and SoapTurboOptions to Python. compute releases the interpreter
 * lock and lets the calculator request its output array through a callback. The callback briefly
 * retakes the lock to allocate the array and records the buffer and element count. After the
 * calculator returns, still without the lock, refuse_non_finite scans the filled values against
 * kSoapTurboFinite.
 */
#include <memory>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/soapturbo/calculator.hpp"

namespace korvex::bindings {

namespace {

// Names the model and the options to suspect when a computed value is NaN or infinite.
constexpr FiniteResultCheck kSoapTurboFinite{"SOAPTurbo", "the atom widths, their scalings and nf"};

py::array_t<double> compute_soapturbo(SoapTurboCalculator& calculator, const AtomicNumberArray& numbers,
                                      const DoubleArray& positions, const DoubleArray& cells, const IntArray& pbc,
                                      const LongArray& offsets, const ControlPtr& control_arg) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    const StructureBatch batch = make_structure_batch(arrays);
    const ControlPtr control = resolve_control(control_arg);
    // Sized only after the calculator's checks, so never from options that failed validation.
    py::array_t<double> result;
    // The callback records the buffer and its size here so the scan can run after compute returns;
    // both stay null and zero until the callback runs.
    double* values = nullptr;
    size_t count = 0;
    {
        py::gil_scoped_release release;
        calculator.compute(batch, *control, [&](int64_t rows, int64_t columns) {
            py::gil_scoped_acquire acquire;
            result = py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
            values = result.mutable_data();
            // The size_t product counts the values to scan: 4 rows by 30 columns gives 120.
            count = static_cast<size_t>(rows) * static_cast<size_t>(columns);
            return values;
        });
        // The scan runs only once compute has returned, so it sees the complete output; reading
        // plain doubles does not need the lock.
        refuse_non_finite(values, count, kSoapTurboFinite);
    }
    return result;
}

}  // namespace

void register_soapturbo_calculator(py::module_& m) {
    py::class_<SoapTurboCalculator, std::shared_ptr<SoapTurboCalculator>>(m, "SoapTurboCalculator")
        .def(py::init([](SoapTurboOptions options) { return std::make_shared<SoapTurboCalculator>(std::move(options)); }))
        .def_property_readonly("feature_count", &SoapTurboCalculator::feature_count)
        .def_property_readonly("species", [](const SoapTurboCalculator& c) { return c.options().species; })
        .def("close", &SoapTurboCalculator::close)
        .def("closed", &SoapTurboCalculator::closed)
        .def("compute", &compute_soapturbo, KORVEX_BATCH_ARGS, py::arg("control") = py::none());
}

void register_soapturbo_options(py::module_& m) {
    // nf and the atom width fields are the ones kSoapTurboFinite names when a result is not
    // finite.
    py::class_<SoapTurboOptions>(m, "SoapTurboOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapTurboOptions::species)
        .def_readwrite("alpha_max", &SoapTurboOptions::alpha_max)
        .def_readwrite("central_species", &SoapTurboOptions::central_species)
        .def_readwrite("atom_sigma_r", &SoapTurboOptions::atom_sigma_r)
        .def_readwrite("atom_sigma_r_scaling", &SoapTurboOptions::atom_sigma_r_scaling)
        .def_readwrite("atom_sigma_t", &SoapTurboOptions::atom_sigma_t)
        .def_readwrite("atom_sigma_t_scaling", &SoapTurboOptions::atom_sigma_t_scaling)
        .def_readwrite("amplitude_scaling", &SoapTurboOptions::amplitude_scaling)
        .def_readwrite("central_weight", &SoapTurboOptions::central_weight)
        .def_readwrite("l_max", &SoapTurboOptions::l_max)
        .def_readwrite("rcut_hard", &SoapTurboOptions::rcut_hard)
        .def_readwrite("rcut_soft", &SoapTurboOptions::rcut_soft)
        .def_readwrite("nf", &SoapTurboOptions::nf)
        .def_readwrite("radial_enhancement", &SoapTurboOptions::radial_enhancement)
        .def_readwrite("basis", &SoapTurboOptions::basis)
        .def_readwrite("compression", &SoapTurboOptions::compression)
        .def_readwrite("num_threads", &SoapTurboOptions::num_threads);
}

}  // namespace korvex::bindings
