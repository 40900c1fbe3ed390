#pragma once
// One structure of a batch as a batch of its own, every atom moved by a lattice vector into the cell.
// A descriptor that depends on positions only modulo the lattice gets the same result from it, and keeps
// the digits that differences of coordinates far from the origin would lose.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"

namespace korvex {

class WrappedStructure {
public:
    // `structure` of a batch that has passed validation (its cell is invertible).
    WrappedStructure(const StructureBatch& batch, int64_t structure);
    WrappedStructure(const WrappedStructure&) = delete;
    WrappedStructure& operator=(const WrappedStructure&) = delete;

    // Atoms 0 ... n-1 are the structure's atoms in order; numbers, cell and pbc are the original's.
    const StructureBatch& batch() const { return view_; }

private:
    std::vector<double> positions_;
    int64_t offsets_[2];
    StructureBatch view_;
};

}  // namespace korvex
