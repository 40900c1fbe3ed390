/*
 * Checks that a StructureBatch is consistent before descriptors read it, and inverts 3 by 3 cell
 * matrices. Three entry points share small checks, and each returns early once the header holds
 * and the batch is empty. validate_batch requires monotonic offsets spanning the atoms, fully
 * periodic structures, invertible finite cells and finite positions. validate_matrix_batch also
 * requires positive atomic numbers and checks the offset span before the per-structure pass.
 * guard_batch skips the periodicity and cell checks. All three end by checking that every atom
 * lies within kMaxFractional cell lengths, which inverts each cell that has atoms.
 */
#include "core/batch.hpp"

#include <cmath>
#include <stdexcept>

namespace korvex {

namespace {

void fail(const char* message) { throw std::invalid_argument(message); }

// Stops at the first NaN or infinity; a count of zero returns true.
bool all_finite(const double* values, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// Farthest an atom may lie from the cell, in cell lengths: beyond it double precision places the atom
// within the cell only to about 1e-8 of a cell length, and periodic images start to blur into each other.
constexpr double kMaxFractional = 67108864.0;  // 2^26

void check_positions_placeable(const StructureBatch& batch) {
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        // Structures with no atoms skip the inversion, so their cells are not examined here.
        if (batch.atoms_in(s) == 0) continue;
        const Matrix3 inverse = invert_cell(batch.cell(s));
        for (int64_t atom = batch.first_atom(s); atom < batch.end_atom(s); ++atom) {
            const double* p = batch.position(atom);
            // Fractional coordinate k is the position times column k of the row-major inverse. In
            // a 10-length cubic cell, x = 30 gives 3. The !(… <= …) form also rejects NaN.
            for (int k = 0; k < 3; ++k)
                if (!(std::fabs(p[0] * inverse[k] + p[1] * inverse[3 + k] + p[2] * inverse[6 + k]) <= kMaxFractional))
                    fail("positions lie too far from the cell to be placed in it; wrap them into the cell");
        }
    }
}

bool fully_periodic(const int32_t* flags) { return flags[0] == 1 && flags[1] == 1 && flags[2] == 1; }

void check_header(const StructureBatch& batch) {
    if (batch.structure_count < 0 || batch.atom_count < 0 || batch.offsets == nullptr)
        fail("invalid structure batch");
}

void check_arrays_present(const StructureBatch& batch) {
    if (batch.numbers == nullptr || batch.positions == nullptr || batch.cells == nullptr || batch.pbc == nullptr)
        fail("structure batch contains null arrays");
}

bool offsets_span_atoms(const StructureBatch& batch) {
    // Reads offsets[structure_count], so offsets holds structure_count + 1 entries. Two structures
    // of 3 and 5 atoms need {0, 3, 8} with atom_count 8.
    return batch.offsets[0] == 0 && batch.offsets[batch.structure_count] == batch.atom_count;
}

void check_structure(const StructureBatch& batch, int64_t s) {
    if (batch.offsets[s + 1] < batch.offsets[s]) fail("offsets must be monotonic");
    // pbc holds three flags per structure, and each must be exactly 1.
    if (!fully_periodic(batch.pbc + 3 * s)) fail("only fully periodic structures are supported");
    // Called only for its check: the inverse is discarded, but a singular or non-finite cell
    // throws here.
    invert_cell(batch.cell(s));
}

}  // namespace

Matrix3 invert_cell(const double* c) {
    // Cofactor expansion along the first row of the row-major matrix. The 1e-14 bound is absolute,
    // so whether a cell passes depends on the length unit; a non-finite determinant also counts as
    // singular.
    const double det = (c[8] * c[4] - c[7] * c[5]) * c[0] - (c[8] * c[3] - c[6] * c[5]) * c[1] +
                       (c[7] * c[3] - c[6] * c[4]) * c[2];
    if (!std::isfinite(det) || std::fabs(det) < 1e-14) fail("cell matrix is singular");
    // Each entry is an adjugate entry divided by det, returned in row-major order.
    return {(c[8] * c[4] - c[7] * c[5]) / det, (c[7] * c[2] - c[8] * c[1]) / det, (c[5] * c[1] - c[4] * c[2]) / det,
            (c[6] * c[5] - c[8] * c[3]) / det, (c[8] * c[0] - c[6] * c[2]) / det, (c[3] * c[2] - c[5] * c[0]) / det,
            (c[7] * c[3] - c[6] * c[4]) / det, (c[6] * c[1] - c[7] * c[0]) / det, (c[4] * c[0] - c[3] * c[1]) / det};
}

void validate_batch(const StructureBatch& batch) {
    check_header(batch);
    if (batch.structure_count == 0) return;
    check_arrays_present(batch);
    for (int64_t s = 0; s < batch.structure_count; ++s) check_structure(batch, s);
    if (!offsets_span_atoms(batch)) fail("offsets do not describe the flattened arrays");
    // Once offsets span 0 to atom_count, the flat arrays are taken to hold atom_count positions,
    // so 3 * atom_count doubles are scanned.
    if (!all_finite(batch.positions, 3 * batch.atom_count)) fail("positions must be finite");
    if (!all_finite(batch.cells, 9 * batch.structure_count)) fail("cells must be finite");
    check_positions_placeable(batch);
}

void validate_matrix_batch(const StructureBatch& batch) {
    check_header(batch);
    if (batch.structure_count == 0) return;
    check_arrays_present(batch);
    if (!offsets_span_atoms(batch)) fail("offsets do not describe the flattened arrays");
    for (int64_t s = 0; s < batch.structure_count; ++s) check_structure(batch, s);
    for (int64_t atom = 0; atom < batch.atom_count; ++atom) {
        // Zero and negative atomic numbers are refused in this variant only.
        if (batch.numbers[atom] <= 0) fail("atomic numbers must be positive");
        if (!all_finite(batch.position(atom), 3)) fail("positions must be finite");
    }
    check_positions_placeable(batch);
}

void guard_batch(const StructureBatch& batch) {
    check_header(batch);
    if (batch.structure_count == 0) return;
    check_arrays_present(batch);
    for (int64_t s = 0; s < batch.structure_count; ++s)
        if (batch.offsets[s + 1] < batch.offsets[s]) fail("offsets must be monotonic");
    if (!offsets_span_atoms(batch)) fail("offsets do not describe the flattened arrays");
    // Positions are checked only after the offset span, which fixes how many doubles are read.
    if (!all_finite(batch.positions, 3 * batch.atom_count)) fail("positions must be finite");
    check_positions_placeable(batch);
    // Cells need no check here: a non-finite entry makes a non-finite determinant, and every cell goes
    // through invert_cell before use, which reports it as singular.
}

}  // namespace korvex
