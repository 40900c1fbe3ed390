#pragma once
// The small, strict JSON reader of MLIP-4 potential files. Every syntax error names the byte offset at
// which it was found; nesting is limited so that hostile input cannot exhaust the stack. The file is read
// in bounded pieces and only the values the loader asks for are stored, so memory follows the model.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

class ModelFile;

// The part of a document a reader keeps. Members of an object not named here are checked and skipped;
// the elements of an array keep what the array keeps. A null rule keeps everything.
struct Mlip4JsonKeep {
    std::map<std::string, const Mlip4JsonKeep*> members;  // a null target keeps the member whole
    // Elements of an array beyond this many are checked and skipped (they still count in `length`).
    int64_t max_elements = INT64_MAX;
};

class Mlip4Json {
public:
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    int64_t offset = 0;  // byte offset of the value in the document
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Mlip4Json> elements;
    int64_t length = 0;  // elements of an array, skipped ones included
    std::map<std::string, Mlip4Json> members;  // sorted by key

    // Throw std::invalid_argument "invalid MLIP-4 JSON at byte N: <detail>".
    static Mlip4Json parse(const std::string& bytes);
    static Mlip4Json parse(ModelFile& file, const Mlip4JsonKeep* keep);

    bool has(const std::string& key) const { return kind == Kind::object && members.count(key) != 0; }
    const Mlip4Json& at(const std::string& key) const;
    const Mlip4Json& at(size_t index) const;
    double as_number() const;
    int32_t as_int() const;
    const std::string& as_string() const;
    bool as_bool() const;
    // Member `key`, which must be an array (respectively an object); the error names the key and its offset.
    const std::vector<Mlip4Json>& array(const std::string& key) const;
    const Mlip4Json& object(const std::string& key) const;
};

// Deepest accepted nesting of arrays and objects: far beyond any potential file, far below the stack.
constexpr int kMaxMlip4JsonDepth = 256;
// Longest stored string (a key or a class name) and longest number text: far beyond any potential file.
constexpr size_t kMaxMlip4JsonString = 4096;
constexpr size_t kMaxMlip4JsonNumber = 1024;

}  // namespace korvex
