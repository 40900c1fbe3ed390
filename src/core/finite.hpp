#pragma once
// The last line against failures reported as success: a result holding NaN or inf is refused.
#include <cstddef>

namespace korvex {

// Names the family and the parameters (or inputs) that can make its result non-finite.
struct FiniteResultCheck {
    const char* family;
    const char* parameters;
    const char* result = "values";  // what the message says was produced
};

// Throws std::invalid_argument "<family> produced non-finite <result>; check <parameters>" if any of
// `count` values is NaN or infinite.
void refuse_non_finite(const double* values, size_t count, const FiniteResultCheck& check);

// Whether any of `count` values is NaN or infinite, on the calling thread: for inputs, checked before a call's
// loops start.
bool any_non_finite(const double* values, size_t count);

}  // namespace korvex
