#include "core/finite.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace korvex {

void refuse_non_finite(const double* values, size_t count, const FiniteResultCheck& check) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            throw std::invalid_argument(std::string(check.family) + " produced non-finite values; check " +
                                        check.parameters);
}

}  // namespace korvex
