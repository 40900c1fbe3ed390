#pragma once
// The runner's checks, shared by its files: a failed expectation is printed and counted.
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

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

}  // namespace korvex::testing
