/*
 * Builds the StructureBatch view that every entry point hands to the descriptor code, after
 * checking the shapes and lengths of the five converted arrays. It also decides whether an
 * atomic-numbers argument can become int32 without losing anything. make_structure_batch copies
 * only data pointers, so the view is valid only while the BatchArrays it was built from lives.
 * exact_atomic_numbers backs the AtomicNumberArray caster: an empty result makes pybind11 reject
 * the argument, while a lossy value throws.
 */
#include <stdexcept>

#include "bindings/entry.hpp"

namespace korvex::bindings {

StructureBatch make_structure_batch(const BatchArrays& a) {
    // Expected layout: numbers (atoms), positions (atoms, 3), cells (structures, 3, 3), pbc
    // (structures, 3) and offsets (structures + 1). Requiring at least one offset keeps the
    // structure count from going negative.
    const bool shapes_ok = a.numbers.ndim() == 1 && a.positions.ndim() == 2 && a.positions.shape(1) == 3 &&
                           a.cells.ndim() == 3 && a.cells.shape(1) == 3 && a.cells.shape(2) == 3 &&
                           a.pbc.ndim() == 2 && a.pbc.shape(1) == 3 && a.offsets.ndim() == 1 &&
                           a.offsets.shape(0) >= 1;
    if (!shapes_ok) throw std::invalid_argument("invalid StructureBatch array shapes");
    const py::ssize_t structures = a.offsets.shape(0) - 1;
    // Only array lengths are compared here. For example, offsets of length 3 means 2 structures,
    // so cells must have 2 leading entries and positions as many rows as numbers.
    if (a.positions.shape(0) != a.numbers.shape(0) || a.cells.shape(0) != structures || a.pbc.shape(0) != structures)
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");

    StructureBatch batch;
    // These are raw pointers into the NumPy buffers, with no copy, so the batch must not outlive
    // `a`.
    batch.numbers = a.numbers.data();
    batch.positions = a.positions.data();
    batch.cells = a.cells.data();
    batch.pbc = a.pbc.data();
    batch.offsets = a.offsets.data();
    batch.structure_count = structures;
    batch.atom_count = a.numbers.shape(0);
    return batch;
}

IntArray exact_atomic_numbers(py::handle source, bool convert) {
    // In pybind11's no-conversion pass only an array that already matches IntArray is taken;
    // returning empty lets the conversion pass try again.
    if (!convert && !IntArray::check_(source)) return IntArray();
    const py::array original = py::array::ensure(source);
    // ensure yields a null array, not an exception, when the object cannot become an array.
    if (!original) return IntArray();
    IntArray converted = IntArray::ensure(original);
    // An int32 source cannot lose anything, so it skips the double comparison.
    if (!converted || original.dtype().is(py::dtype::of<int32_t>())) return converted;
    // A value changed by the cast to int32 differs from the int32 result as a double too: NaN, a fraction,
    // or a magnitude of 2^31 or more, which no int32 reaches.
    const DoubleArray as_double = DoubleArray::ensure(original);
    // Without a double view the values cannot be checked, so the argument is refused rather than
    // accepted unchecked.
    if (!as_double) return IntArray();
    const int32_t* cast = converted.data();
    const double* exact = as_double.data();
    // For example, 14.9 casts to 14, and 14.0 != 14.9, so the call throws. The negated equality
    // also rejects NaN, which compares unequal to everything.
    for (py::ssize_t i = 0; i < converted.size(); ++i)
        if (!(static_cast<double>(cast[i]) == exact[i])) throw std::invalid_argument("atomic numbers must be integers");
    return converted;
}

}  // namespace korvex::bindings
