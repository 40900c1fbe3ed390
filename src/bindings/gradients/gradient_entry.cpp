/*
 * Turns the Python gradient names and layout into a GradientRequest, checks the rank of dL/dX, and
 * converts a finished JacobianResult into a NumPy tuple. hand_over gives each result buffer to an
 * array that owns it through a capsule, so values, samples and the gradient arrays reach Python
 * without a copy. Only block_features is copied.
 */
#include "bindings/gradients/gradient_entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace korvex::bindings {

namespace {

// The buffer becomes the array's memory; the capsule frees it with the array.
template <class T>
py::array_t<T> hand_over(GradientBuffer<T>& buffer, std::vector<py::ssize_t> shape) {
    T* data = buffer.data.get();
    // The capsule is built while the buffer still owns the memory, so a throw here still leaves
    // the buffer to free it. After release only the capsule frees it, with std::free.
    py::capsule owner(data, [](void* memory) { std::free(memory); });
    buffer.data.release();
    return py::array_t<T>(std::move(shape), data, owner);
}

}  // namespace

GradientRequest gradient_request(const std::vector<std::string>& names, const std::string& layout) {
    // Both flags start false. The layout changes only for "blocks", and any string other than
    // "dense" is refused before the names are read.
    GradientRequest request{false, false};
    if (layout == "blocks")
        request.layout = JacobianLayout::blocks;
    else if (layout != "dense")
        throw std::invalid_argument("the gradient layout is 'dense' or 'blocks', got '" + layout + "'");
    // A repeated name just sets its flag again. An empty list falls through to the check below and
    // is refused.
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
    const auto width = static_cast<py::ssize_t>(result.gradient_width());
    const auto strain_samples = static_cast<py::ssize_t>(result.strain_sample_count);
    py::object positions = py::none(), strain = py::none();
    // A null buffer leaves None, so gradients=["strain"] returns positions as None.
    if (result.positions.data) positions = hand_over(result.positions, {samples, 3, width});
    if (result.strain.data) strain = hand_over(result.strain, {strain_samples, 3, 3, width});
    py::array_t<double> values = hand_over(result.values, {rows, features});
    py::array_t<int64_t> sample_array =
        hand_over(result.samples, {samples, static_cast<py::ssize_t>(result.sample_width())});
    if (result.layout == JacobianLayout::dense) return py::make_tuple(values, sample_array, positions, strain);
    const FeatureBlocks& blocks = result.blocks;
    // Unlike the other outputs, this array is allocated here and filled by copying, so features
    // must hold count × width entries. For example, 3 blocks of width 2 need 6.
    py::array_t<int64_t> block_features({static_cast<py::ssize_t>(blocks.count), static_cast<py::ssize_t>(blocks.width)});
    std::copy(blocks.features.begin(), blocks.features.end(), block_features.mutable_data());
    return py::make_tuple(values, sample_array, positions, strain, hand_over(result.strain_samples, {strain_samples, 2}),
                          block_features);
}

void check_dl_dx_dimensions(const DoubleArray& dl_dx) {
    if (dl_dx.ndim() != 2)
        throw std::invalid_argument("dL_dX must be a 2-D array (rows, features), got " +
                                    std::to_string(dl_dx.ndim()) + " dimensions");
}

}  // namespace korvex::bindings
