#pragma once
// The runner's checks and batch fixture, shared by its files: a failed expectation is printed and counted.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/batch.hpp"

namespace korvex::testing {

inline int& failure_count() {
    static int count = 0;
    return count;
}

inline void expect(bool condition, const std::string& what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failure_count();
    }
}

// The message of the exception `call` throws, or "" if it throws none.
inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Owns the arrays behind a StructureBatch so cases can corrupt them freely.
struct OwnedBatch {
    std::vector<int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<int32_t> pbc;
    std::vector<int64_t> offsets;

    korvex::StructureBatch view() const {
        korvex::StructureBatch batch;
        batch.numbers = numbers.data();
        batch.positions = positions.data();
        batch.cells = cells.data();
        batch.pbc = pbc.data();
        batch.offsets = offsets.data();
        batch.structure_count = static_cast<int64_t>(offsets.size()) - 1;
        batch.atom_count = static_cast<int64_t>(numbers.size());
        return batch;
    }
};

}  // namespace korvex::testing
