#include "bindings/gradients/gradient_entry.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace korvex::bindings {

namespace {

// The buffer becomes the array's memory; the capsule frees it with the array.
template <class T>
py::array_t<T> hand_over(GradientBuffer<T>& buffer, std::vector<py::ssize_t> shape) {
    T* data = buffer.data.get();
    py::capsule owner(data, [](void* memory) { std::free(memory); });
    buffer.data.release();
    return py::array_t<T>(std::move(shape), data, owner);
}

}  // namespace

GradientRequest gradient_request(const std::vector<std::string>& names) {
    GradientRequest request{false, false};
    for (const std::string& name : names) {
        if (name == "positions")
            request.positions = true;
        else if (name == "strain")
            request.strain = true;
        else
            throw std::invalid_argument("gradients are 'positions' and 'strain', got '" + name + "'");
    }
    if (!request.positions && !request.strain)
        throw std::invalid_argument("gradients must name 'positions', 'strain' or both");
    return request;
}

py::tuple jacobian_to_python(JacobianResult&& result) {
    const auto rows = static_cast<py::ssize_t>(result.row_count);
    const auto features = static_cast<py::ssize_t>(result.feature_count);
    const auto samples = static_cast<py::ssize_t>(result.sample_count);
    py::object positions = py::none(), strain = py::none();
    if (result.positions.data) positions = hand_over(result.positions, {samples, 3, features});
    if (result.strain.data) strain = hand_over(result.strain, {rows, 3, 3, features});
    return py::make_tuple(hand_over(result.values, {rows, features}), hand_over(result.samples, {samples, 2}),
                          positions, strain);
}

void check_dl_dx_dimensions(const DoubleArray& dl_dx) {
    if (dl_dx.ndim() != 2)
        throw std::invalid_argument("dL_dX must be a 2-D array (rows, features), got " +
                                    std::to_string(dl_dx.ndim()) + " dimensions");
}

}  // namespace korvex::bindings
