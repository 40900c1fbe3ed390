#include "bindings/gradients/registry.hpp"
#include "core/control.hpp"

namespace korvex::bindings {

void register_gradient_errors(py::module_& m, const py::module_& values_module) {
    // This module carries its own copy of the library, so its CancelledError is translated here, into the
    // one exception type that the values module created.
    static py::object cancelled = values_module.attr("CancelledError");
    m.attr("CancelledError") = cancelled;
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const CancelledError& stopped) {
            PyErr_SetString(cancelled.ptr(), stopped.what());
        }
    });
}

}  // namespace korvex::bindings
