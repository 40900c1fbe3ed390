#include "core/finite.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"

namespace korvex {

namespace {

using Pair = double __attribute__((vector_size(16)));

// Values checked between early exits: small enough to stay in cache, large enough to vectorise.
constexpr size_t kBlock = 2048;

// Whether any of `count` values is NaN or infinite. A finite value times zero is zero and any other
// gives NaN, so the sums below stay zero exactly when all values are finite; no branch per value, as
// this pass reads every result the library returns.
bool block_has_non_finite(const double* values, size_t count) {
    Pair first = {0.0, 0.0}, second = first;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Pair a, b;
        std::memcpy(&a, values + i, sizeof a);
        std::memcpy(&b, values + i + 2, sizeof b);
        first += a * 0.0;
        second += b * 0.0;
    }
    double sum = (first[0] + first[1]) + (second[0] + second[1]);
    for (; i < count; ++i) sum += values[i] * 0.0;
    return sum != 0.0;
}

}  // namespace

bool any_non_finite(const double* values, size_t count) {
    for (size_t start = 0; start < count; start += kBlock)
        if (block_has_non_finite(values + start, std::min(kBlock, count - start))) return true;
    return false;
}

void refuse_non_finite(const double* values, size_t count, const FiniteResultCheck& check) {
    // A large result is read on the team its call asked for: on one thread this pass alone would hold back the
    // end of a call whose rows were computed on every core.
    constexpr size_t kValuesForTeam = size_t{1} << 18;
    const int64_t blocks = static_cast<int64_t>((count + kBlock - 1) / kBlock);
    const int call_setting = last_loop_setting();
    std::atomic<bool> found{false};
    parallel_for(
        blocks, count >= kValuesForTeam ? call_setting : 1, nullptr,
        [&](int64_t block, int) {
            if (found.load(std::memory_order_relaxed)) return;
            const size_t start = static_cast<size_t>(block) * kBlock;
            if (block_has_non_finite(values + start, std::min(kBlock, count - start)))
                found.store(true, std::memory_order_relaxed);
        },
        Progress::poll_only);
    remember_loop_setting(call_setting);  // this pass is not the call's own loop
    if (found.load())
        throw std::invalid_argument(std::string(check.family) + " produced non-finite " + check.result + "; check " +
                                    check.parameters);
}

}  // namespace korvex
