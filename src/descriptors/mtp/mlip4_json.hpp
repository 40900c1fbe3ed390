#pragma once
// The small, strict JSON reader of MLIP-4 potential files. Every syntax error names the byte offset at
// which it was found; nesting is limited so that hostile input cannot exhaust the stack.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

class Mlip4Json {
public:
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Mlip4Json> elements;
    std::map<std::string, Mlip4Json> members;  // sorted by key; a repeated key keeps its first value

    // Throws std::invalid_argument "invalid MLIP-4 JSON at byte N: <detail>".
    static Mlip4Json parse(const std::string& bytes);

    bool has(const std::string& key) const { return kind == Kind::object && members.count(key) != 0; }
    const Mlip4Json& at(const std::string& key) const;
    const Mlip4Json& at(size_t index) const;
    double as_number() const;
    int32_t as_int() const;
    const std::string& as_string() const;
    bool as_bool() const;
    // The elements of an array; none for any other value.
    const std::vector<Mlip4Json>& list() const;
};

// Deepest accepted nesting of arrays and objects: far beyond any potential file, far below the stack.
constexpr int kMaxMlip4JsonDepth = 256;

}  // namespace korvex
