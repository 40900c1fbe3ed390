#pragma once
// The common road of every entry point: arrays to a batch view, result allocated with the GIL held,
// control resolved, GIL released for the computation. Exceptions propagate and are translated by
// pybind11 (plus the CancelledError translator registered by the module).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/finite.hpp"
#include "core/growing_buffer.hpp"
#include "core/result_memory.hpp"

namespace korvex::bindings {

namespace py = pybind11;

constexpr int kArrayFlags = py::array::c_style | py::array::forcecast;
using IntArray = py::array_t<int32_t, kArrayFlags>;
using DoubleArray = py::array_t<double, kArrayFlags>;
using LongArray = py::array_t<int64_t, kArrayFlags>;

// Atomic numbers as int32, converted only when every value survives the cast: a float 14.9 or an int64
// 2^32 + 14 is refused with "atomic numbers must be integers" instead of becoming 14. Take `numbers`
// arguments as this type rather than IntArray.
class AtomicNumberArray : public IntArray {
public:
    AtomicNumberArray() = default;
    explicit AtomicNumberArray(const IntArray& converted) : IntArray(converted) {}
};

// The int32 view of `source` for AtomicNumberArray; empty when `source` is no array (and `convert` is
// off or NumPy cannot make it one).
IntArray exact_atomic_numbers(py::handle source, bool convert);

// Keyword names of the five batch arrays that open most signatures.
#define KORVEX_BATCH_ARGS                                                                          \
    pybind11::arg("numbers"), pybind11::arg("positions"), pybind11::arg("cells"), pybind11::arg("pbc"), \
        pybind11::arg("offsets")

// The five converted arrays of one call; they stay alive (and the view valid) as long as this object.
struct BatchArrays {
    IntArray numbers;
    DoubleArray positions;
    DoubleArray cells;
    IntArray pbc;
    LongArray offsets;
};

// Shape and length checks; throws "invalid StructureBatch array shapes" or
// "StructureBatch arrays have inconsistent lengths".
StructureBatch make_structure_batch(const BatchArrays& arrays);

// A float64 array of `shape` on memory of core/result_memory.hpp (zeroed, or left for the rows to fill), which
// NumPy frees. A shape NumPy refuses (a negative or too large extent) is handed to NumPy, so that the caller
// sees NumPy's own error.
inline py::array_t<double> result_array(const std::vector<py::ssize_t>& shape, bool zeroed) {
    size_t count = 1, bytes = 0;
    for (py::ssize_t extent : shape)
        if (extent < 0 || __builtin_mul_overflow(count, static_cast<size_t>(extent), &count))
            return py::array_t<double>(shape);
    if (__builtin_mul_overflow(count, sizeof(double), &bytes) || bytes > static_cast<size_t>(PTRDIFF_MAX))
        return py::array_t<double>(shape);
    double* data = static_cast<double*>(allocate_result(bytes, zeroed));
    py::capsule owner(data, [](void* memory) { std::free(memory); });
    return py::array_t<double>(shape, data, owner);
}

// Allocates a float64 array of `shape` with the GIL held (from zeroed memory on request, whose pages the
// threads writing the rows touch first, so no serial pass clears them), resolves the control, then runs
// compute(double* out, ComputeControl& control) with the GIL released.
template <class Compute>
py::array_t<double> compute_into_new_array(const std::vector<py::ssize_t>& shape, bool zero_fill,
                                           const ControlPtr& control_arg, Compute&& compute) {
    py::array_t<double> result = result_array(shape, zero_fill);
    double* out = result.mutable_data();
    ControlPtr control = resolve_control(control_arg);
    {
        py::gil_scoped_release release;
        compute(out, *control);
    }
    return result;
}

// As above, and the finished result is refused if it holds a NaN or an infinity: a failure must never
// reach the caller as a normal result.
template <class Compute>
py::array_t<double> compute_into_new_array(const std::vector<py::ssize_t>& shape, bool zero_fill,
                                           const ControlPtr& control_arg, const FiniteResultCheck& check,
                                           Compute&& compute) {
    size_t count = 1;
    for (py::ssize_t extent : shape) count *= static_cast<size_t>(extent);
    return compute_into_new_array(shape, zero_fill, control_arg, [&](double* out, ComputeControl& control) {
        compute(out, control);
        refuse_non_finite(out, count, check);
    });
}

// The `compute` method of a calculator with one row of `(calculator.*Columns)()` values per atom: the
// batch view, the result allocated with the GIL held, calculator.compute(batch, out, control) without it,
// and the finished result refused if it holds a non-finite value.
template <class Calculator, int64_t (Calculator::*Columns)() const, const FiniteResultCheck& Check>
py::array_t<double> compute_atom_rows(Calculator& calculator, AtomicNumberArray numbers, DoubleArray positions,
                                      DoubleArray cells, IntArray pbc, LongArray offsets, const ControlPtr& control) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(batch.atom_count),
                                         static_cast<py::ssize_t>((calculator.*Columns)())};
    return compute_into_new_array(shape, false, control, Check, [&](double* out, ComputeControl& resolved) {
        calculator.compute(batch, out, resolved);
    });
}

// Runs fn() with the GIL released (for entry points whose result size is known only afterwards).
template <class Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
    py::gil_scoped_release release;
    return fn();
}

// A new 1-D or 2-D NumPy array holding a copy of `values`.
template <class T, class Allocator>
py::array_t<T> copy_to_array(const std::vector<T, Allocator>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> result(shape);
    if (!values.empty()) std::memcpy(result.mutable_data(), values.data(), sizeof(T) * values.size());
    return result;
}

// A NumPy array of `shape` that takes over the memory of `values` (no copy; cheap with the GIL held).
template <class T>
py::array_t<T> adopt_as_array(GrowingBuffer<T>& values, std::vector<py::ssize_t> shape) {
    if (values.size() == 0) return py::array_t<T>(shape);
    T* data = values.release();
    py::capsule owner(data, [](void* memory) { std::free(memory); });
    return py::array_t<T>(shape, data, owner);
}

}  // namespace korvex::bindings

namespace pybind11::detail {

template <>
struct type_caster<korvex::bindings::AtomicNumberArray> {
    PYBIND11_TYPE_CASTER(korvex::bindings::AtomicNumberArray, const_name("numpy.ndarray[numpy.int32]"));

    bool load(handle source, bool convert) {
        korvex::bindings::IntArray converted = korvex::bindings::exact_atomic_numbers(source, convert);
        if (!converted) return false;
        value = korvex::bindings::AtomicNumberArray(converted);
        return true;
    }

    static handle cast(const korvex::bindings::AtomicNumberArray& source, return_value_policy, handle) {
        return source.inc_ref();
    }
};

}  // namespace pybind11::detail
