#pragma once
// Size arithmetic that reports overflow instead of wrapping.
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace korvex {

// a * b for non-negative sizes; throws std::invalid_argument(message) on overflow or negative input.
inline int64_t checked_mul(int64_t a, int64_t b, const char* message) {
    int64_t result = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result)) throw std::invalid_argument(message);
    return result;
}

inline int64_t checked_add(int64_t a, int64_t b, const char* message) {
    int64_t result = 0;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &result)) throw std::invalid_argument(message);
    return result;
}

}  // namespace korvex
