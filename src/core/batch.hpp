#pragma once
// Non-owning view of a batch of periodic structures and its validation.
#include <array>
#include <cstdint>

namespace korvex {

struct StructureBatch {
    const int32_t* numbers = nullptr;    // atom_count values
    const double* positions = nullptr;   // 3 per atom
    const double* cells = nullptr;       // 9 per structure, rows are lattice vectors
    const int32_t* pbc = nullptr;        // 3 per structure
    const int64_t* offsets = nullptr;    // structure_count + 1 values
    int64_t structure_count = 0;
    int64_t atom_count = 0;

    int64_t first_atom(int64_t s) const { return offsets[s]; }
    int64_t end_atom(int64_t s) const { return offsets[s + 1]; }
    int64_t atoms_in(int64_t s) const { return offsets[s + 1] - offsets[s]; }
    const double* cell(int64_t s) const { return cells + 9 * s; }
    const double* position(int64_t atom) const { return positions + 3 * atom; }
};

using Matrix3 = std::array<double, 9>;  // row-major

// Validation used by the calculators.
void validate_batch(const StructureBatch& batch);
// Validation used by the whole-structure families (also checks atomic numbers).
void validate_matrix_batch(const StructureBatch& batch);
// The cheap guard run before any indexing through offsets: offsets start at 0, never decrease and
// end at the atom count; positions are finite. Like the validations above, it also refuses atoms more
// than 2^26 cell lengths from the cell, which double precision cannot place within it. Entry points without full validation rely on it.
void guard_batch(const StructureBatch& batch);

// Inverse of a row-major cell; throws "cell matrix is singular".
Matrix3 invert_cell(const double* cell);

}  // namespace korvex
