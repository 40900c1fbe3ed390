/*
 * Registers the Python CancelledError type, which carries C++ CancelledError exceptions across,
 * and the ComputeControl class through which Python cancels a running computation and reads its
 * progress.
 */
#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "core/control.hpp"

namespace korvex::bindings {

void register_cancelled_error(py::module_& m) {
    // One exception type per process, even if the module is initialised in several interpreters.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    // The exception object is created once and then kept, so a second module initialisation reuses
    // the same type instead of making a new one.
    py::object& type = storage
                           .call_once_and_store_result([&]() {
                               // PyErr_NewException returns a new reference, so it is stolen
                               // rather than borrowed to avoid leaking one reference.
                               return py::reinterpret_steal<py::object>(PyErr_NewException(
                                   "_descriptor_cpp.CancelledError", PyExc_Exception, nullptr));
                           })
                           .get_stored();
    m.attr("CancelledError") = type;
    // This translator handles only CancelledError; any other exception leaves the lambda and goes
    // on to the next registered translator.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            // A null exception_ptr is ignored.
            if (error) std::rethrow_exception(error);
        } catch (const CancelledError& cancelled) {
            PyErr_SetString(storage.get_stored().ptr(), cancelled.what());
        }
    });
}

void register_compute_control(py::module_& m) {
    // Held by shared_ptr so the object Python keeps is the same one a compute call uses. cancel
    // can then be called from another Python thread while compute runs with the GIL released.
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", &ComputeControl::reset);
}

}  // namespace korvex::bindings
