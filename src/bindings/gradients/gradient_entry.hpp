#pragma once
// The common road of every gradient entry point, beside bindings/entry.hpp: batch view, control, the
// family's call without the GIL, and the results handed to NumPy without copying.
#include <string>
#include <utility>
#include <vector>

#include "bindings/entry.hpp"
#include "core/gradients.hpp"

namespace korvex::bindings {

// "positions" and/or "strain"; anything else, or neither, is refused.
GradientRequest gradient_request(const std::vector<std::string>& names);

// (values, samples, positions, strain): positions and strain None unless requested.
py::tuple jacobian_to_python(JacobianResult&& result);

// Throws unless dL/dX is a 2-D array.
void check_dl_dx_dimensions(const DoubleArray& dl_dx);

// jacobian(batch, request, control) -> JacobianResult, run without the GIL.
template <class Jacobian>
py::tuple jacobian_entry(const BatchArrays& arrays, const std::vector<std::string>& gradients,
                         const ControlPtr& control_arg, Jacobian&& jacobian) {
    const StructureBatch batch = make_structure_batch(arrays);
    const GradientRequest request = gradient_request(gradients);
    ControlPtr control = resolve_control(control_arg);
    JacobianResult result = without_gil([&] { return jacobian(batch, request, *control); });
    return jacobian_to_python(std::move(result));
}

// backward(batch, dl_dx, rows, columns, dl_dr, dl_deps, control) fills dL/dr (atoms x 3) and
// dL/deps (structures x 3 x 3), allocated here with the GIL held and returned as a pair.
template <class Backward>
py::tuple backward_entry(const BatchArrays& arrays, const DoubleArray& dl_dx, const ControlPtr& control_arg,
                         Backward&& backward) {
    const StructureBatch batch = make_structure_batch(arrays);
    check_dl_dx_dimensions(dl_dx);
    py::array_t<double> dl_deps({static_cast<py::ssize_t>(batch.structure_count), py::ssize_t{3}, py::ssize_t{3}});
    double* strain = dl_deps.mutable_data();
    py::array_t<double> dl_dr = compute_into_new_array(
        {static_cast<py::ssize_t>(batch.atom_count), py::ssize_t{3}}, false, control_arg,
        [&](double* positions, ComputeControl& control) {
            backward(batch, dl_dx.data(), static_cast<int64_t>(dl_dx.shape(0)), static_cast<int64_t>(dl_dx.shape(1)),
                     positions, strain, control);
        });
    return py::make_tuple(std::move(dl_dr), std::move(dl_deps));
}

}  // namespace korvex::bindings
