/*
 * Folds one structure's atoms into its cell and presents them as a one-structure batch. Positions
 * are copied and wrapped, while numbers, cell and pbc point into the original batch, which must
 * outlive this object.
 */
#include "core/wrapped_structure.hpp"

#include <cmath>

namespace korvex {

WrappedStructure::WrappedStructure(const StructureBatch& batch, int64_t structure)
    : positions_(static_cast<size_t>(3 * batch.atoms_in(structure))), offsets_{0, batch.atoms_in(structure)} {
    const double* cell = batch.cell(structure);
    const Matrix3 inverse = invert_cell(cell);
    for (int64_t i = 0; i < offsets_[1]; ++i) {
        const double* p = batch.position(batch.first_atom(structure) + i);
        double folded[3];
        for (int k = 0; k < 3; ++k) {
            const double f = p[0] * inverse[k] + p[1] * inverse[3 + k] + p[2] * inverse[6 + k];
            // Keeps only the fractional part along each lattice vector: f = -0.25 becomes 0.75 and
            // f = 2.4 becomes 0.4. The result is then taken back to Cartesian through the cell
            // rows.
            folded[k] = f - std::floor(f);
        }
        for (int m = 0; m < 3; ++m)
            positions_[3 * i + m] = folded[0] * cell[m] + folded[1] * cell[3 + m] + folded[2] * cell[6 + m];
    }
    view_.numbers = batch.numbers + batch.first_atom(structure);
    view_.positions = positions_.data();
    view_.cells = cell;
    view_.pbc = batch.pbc + 3 * structure;
    view_.offsets = offsets_;
    view_.structure_count = 1;
    view_.atom_count = offsets_[1];
}

}  // namespace korvex
