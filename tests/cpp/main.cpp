// Core internals that Python cannot reach directly.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>

#include <cmath>
#include <vector>

#include "core/control.hpp"
#include "core/linalg.hpp"
#include "core/parallel.hpp"

namespace {

int failures = 0;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

void exception_in_parallel_loop_reaches_caller() {
    korvex::ComputeControl control;
    std::string message;
    try {
        korvex::parallel_for(1000, 2, &control, [](int64_t item, int) {
            if (item == 617) throw std::invalid_argument("item 617 failed");
        });
    } catch (const std::invalid_argument& error) {
        message = error.what();
    }
    expect(message == "item 617 failed", "exception thrown in a parallel item is rethrown on the caller");
    expect(control.completed() < 1000, "items after a failure are not all counted");
}

void cancelled_loop_raises_even_after_reset() {
    // Two threads, static schedule: items 0-49 on one, 50-99 on the other. The second cancels at its
    // first item and skips the rest; the first then resets the control, clearing the flag. The skipped
    // items must still make the call raise.
    korvex::ComputeControl control;
    bool cancelled = false;
    try {
        korvex::parallel_for(100, 2, &control, [&](int64_t item, int) {
            if (item == 50) control.cancel();
            if (item == 0) {
                while (!control.cancelled()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                control.reset(0);
            }
        });
    } catch (const korvex::CancelledError&) {
        cancelled = true;
    }
    expect(cancelled, "a loop that skipped items raises CancelledError although the flag was reset");
}

void team_size_is_capped() {
    expect(korvex::team_size(100000, 1000000) <= 4096, "huge thread settings are capped");
    expect(korvex::team_size(8, 3) == 3, "team never exceeds the item count");
    expect(korvex::team_size(0, 1000) >= 1, "0 means the runtime maximum");
}

bool near(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i] - b[i]) > tolerance) return false;
    return true;
}

std::string inverse_sqrt_failure(int n, const std::vector<double>& matrix) {
    try {
        korvex::symmetric_inverse_sqrt(n, matrix);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

void symmetric_inverse_sqrt_cases() {
    using korvex::symmetric_inverse_sqrt;
    expect(near(symmetric_inverse_sqrt(3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0),
           "inverse square root of the identity is the identity");
    expect(near(symmetric_inverse_sqrt(2, {4, 0, 0, 9}), {0.5, 0, 0, 1.0 / 3.0}, 1e-15),
           "inverse square root of diag(4, 9)");
    expect(near(symmetric_inverse_sqrt(1, {16}), {0.25}, 0.0), "1 x 1 case");
    expect(symmetric_inverse_sqrt(0, {}).empty(), "empty matrix");
    // A dense, unevenly scaled SPD matrix: X = S^(-1/2) must satisfy X S X = I and be symmetric.
    const int n = 5;
    std::vector<double> s(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s[i * n + j] = 1.0 / (i + j + 1.0) + (i == j ? 0.1 * (i + 1) : 0.0);
    const std::vector<double> x = symmetric_inverse_sqrt(n, s);
    std::vector<double> xsx(n * n, 0.0), identity(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        identity[i * n + i] = 1.0;
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) xsx[i * n + j] += x[i * n + k] * s[k * n + l] * x[l * n + j];
    }
    expect(near(xsx, identity, 1e-12), "X S X is the identity");
    bool symmetric = true;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) symmetric = symmetric && x[i * n + j] == x[j * n + i];
    expect(symmetric, "S^(-1/2) is symmetric");
    const std::string singular = "radial overlap matrix is singular, lower max_radial";
    expect(inverse_sqrt_failure(2, {1, 1, 1, 1}) == singular, "a zero eigenvalue is rejected");
    expect(inverse_sqrt_failure(2, {1, 2, 2, 1}) == singular, "a negative eigenvalue is rejected");
}

}  // namespace

int main() {
    exception_in_parallel_loop_reaches_caller();
    cancelled_loop_raises_even_after_reset();
    team_size_is_capped();
    symmetric_inverse_sqrt_cases();
    if (failures == 0) std::printf("C++ core tests passed\n");
    return failures == 0 ? 0 : 1;
}
