#include <stdexcept>

#include "bindings/entry.hpp"

namespace korvex::bindings {

StructureBatch make_structure_batch(const BatchArrays& a) {
    const bool shapes_ok = a.numbers.ndim() == 1 && a.positions.ndim() == 2 && a.positions.shape(1) == 3 &&
                           a.cells.ndim() == 3 && a.cells.shape(1) == 3 && a.cells.shape(2) == 3 &&
                           a.pbc.ndim() == 2 && a.pbc.shape(1) == 3 && a.offsets.ndim() == 1 &&
                           a.offsets.shape(0) >= 1;
    if (!shapes_ok) throw std::invalid_argument("invalid StructureBatch array shapes");
    const py::ssize_t structures = a.offsets.shape(0) - 1;
    if (a.positions.shape(0) != a.numbers.shape(0) || a.cells.shape(0) != structures || a.pbc.shape(0) != structures)
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");

    StructureBatch batch;
    batch.numbers = a.numbers.data();
    batch.positions = a.positions.data();
    batch.cells = a.cells.data();
    batch.pbc = a.pbc.data();
    batch.offsets = a.offsets.data();
    batch.structure_count = structures;
    batch.atom_count = a.numbers.shape(0);
    return batch;
}

}  // namespace korvex::bindings
