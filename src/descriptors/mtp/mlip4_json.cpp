/*
 * Parses JSON text into an Mlip4Json tree, from an in-memory string or from an open ModelFile read
 * as a byte stream, and gives checked accessors over the result. One templated recursive-descent
 * parser pulls bytes through the source's peek, get and offset, and every syntax error throws
 * std::invalid_argument naming the byte offset where it was found. An optional keep rule limits
 * what is stored: members it does not name, and array elements past its limit, are still fully
 * parsed and checked but then dropped. The accessors throw schema messages, which carry a byte
 * offset only for array and object.
 */
#include "descriptors/mtp/mlip4_json.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/model_file.hpp"

namespace korvex {

namespace {

// Sentinel for end of input; it cannot clash with a byte because bytes come back as 0..255.
constexpr int kEnd = -1;

// Gives messages such as "invalid MLIP-4 JSON at byte 17: expected ':'".
[[noreturn]] void fail_at(int64_t offset, const std::string& detail) {
    throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(offset) + ": " + detail);
}

// In-memory byte source; it keeps a reference, so the string must outlive the parser that reads
// it.
class StringSource {
public:
    explicit StringSource(const std::string& bytes) : s_(bytes) {}
    // Bytes are read as unsigned char, so bytes 0x80 to 0xFF come back as 128 to 255 and are never
    // taken for kEnd.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : kEnd; }
    int get() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : kEnd; }
    int64_t offset() const { return static_cast<int64_t>(pos_); }

private:
    const std::string& s_;
    size_t pos_ = 0;
};

// The JSON grammar (RFC 8259) over a byte source; what the keep rules leave out is checked, not stored.
template <class Source>
class Parser {
public:
    explicit Parser(Source& source) : in_(source) {}

    // A null keep stores the whole tree. After the root only whitespace may follow: "{} x" fails
    // with "trailing characters" at the x.
    Mlip4Json document(const Mlip4JsonKeep* keep) {
        Mlip4Json root = value(0, keep);
        skip_space();
        if (in_.peek() != kEnd) fail("trailing characters");
        return root;
    }

private:
    Source& in_;

    [[noreturn]] void fail(const std::string& detail) const { fail_at(in_.offset(), detail); }

    // Only the four JSON whitespace characters are skipped; form feed and vertical tab are not.
    void skip_space() {
        for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) in_.get();
    }

    void expect(char c) {
        skip_space();
        if (in_.peek() == kEnd) fail("unexpected end of input");
        if (in_.peek() != c) fail(std::string("expected '") + c + "'");
        in_.get();
    }

    // True (and consumed) when the next non-blank character is `c`.
    bool accept(char c) {
        skip_space();
        if (in_.peek() != c) return false;
        in_.get();
        return true;
    }

    // After the last element: the closing bracket, or the separator that was missing.
    void expect_closing(char closing, char separator) {
        // A missing closing bracket is reported as the missing separator: "[1 2]" fails at the 2
        // with "expected ','".
        skip_space();
        if (in_.peek() == kEnd) fail("unexpected end of input");
        if (in_.peek() != closing) fail(std::string("expected '") + separator + "'");
        in_.get();
    }

    // One value, stored under `keep`; with `store` false it is only checked.
    Mlip4Json value(int depth, const Mlip4JsonKeep* keep, bool store = true) {
        skip_space();
        Mlip4Json result;
        // Taken after the blanks are skipped, so the offset points at the value's first character.
        result.offset = in_.offset();
        const int c = in_.peek();
        if (c == kEnd) fail("unexpected end of input");
        if (c == '"') {
            result.kind = Mlip4Json::Kind::string;
            string(store ? &result.text : nullptr);
        } else if (c == '[' || c == '{') {
            // Checked before the bracket is consumed; the root has depth 0 and each nested
            // container adds one.
            if (depth >= kMaxMlip4JsonDepth) fail("nesting too deep");
            in_.get();
            if (c == '[')
                array(depth, keep, store, result);
            else
                object(depth, keep, store, result);
        } else if (c == 't' || c == 'f' || c == 'n') {
            // Only t, f or n lead here; any other character goes to number(), which reports
            // "expected a number" when no number character follows.
            literal(result);
        } else {
            result.kind = Mlip4Json::Kind::number;
            result.number = number();
        }
        return result;
    }

    void array(int depth, const Mlip4JsonKeep* keep, bool store, Mlip4Json& result) {
        result.kind = Mlip4Json::Kind::array;
        if (accept(']')) return;
        // The same keep rule is passed to every element. With max_elements 2, "[1,2,3]" keeps 1
        // and 2 in elements, but length becomes 3.
        const int64_t kept = keep ? keep->max_elements : INT64_MAX;
        do {
            // Elements that are not stored are still parsed, so the whole array is checked for
            // syntax.
            const bool store_element = store && result.length < kept;
            Mlip4Json element = value(depth + 1, keep, store_element);
            if (store_element) result.elements.push_back(std::move(element));
            ++result.length;
        } while (accept(','));
        expect_closing(']', ',');
    }

    void object(int depth, const Mlip4JsonKeep* keep, bool store, Mlip4Json& result) {
        result.kind = Mlip4Json::Kind::object;
        if (accept('}')) return;
        std::string key;
        do {
            skip_space();
            if (in_.peek() == kEnd) fail("unexpected end of input");
            if (in_.peek() != '"') fail("expected '\"'");
            const int64_t key_offset = in_.offset();
            string(store ? &key : nullptr);
            expect(':');
            // With no keep rule every member is stored whole; with one, only the members it names
            // are stored, each under its own rule.
            const Mlip4JsonKeep* member_keep = nullptr;
            bool store_member = store;
            if (store && keep) {
                const auto rule = keep->members.find(key);
                store_member = rule != keep->members.end();
                if (store_member) member_keep = rule->second;
            }
            Mlip4Json member = value(depth + 1, member_keep, store_member);
            // Dropped members skip the duplicate check, so duplicates are caught only among stored
            // keys.
            if (!store_member) continue;
            if (!result.members.emplace(key, std::move(member)).second)
                fail_at(key_offset, "duplicate key '" + printable(key) + "'");
        } while (accept(','));
        expect_closing('}', ',');
    }

    void literal(Mlip4Json& result) {
        static const struct {
            const char* word;
            Mlip4Json::Kind kind;
            bool value;
        } literals[] = {{"true", Mlip4Json::Kind::boolean, true},
                        {"false", Mlip4Json::Kind::boolean, false},
                        {"null", Mlip4Json::Kind::null, false}};
        const int64_t start = in_.offset();
        // The first character picks the word, and then every character must match: "tru}" fails at
        // the t. Letters after a full word, as in "truex", are left for the caller, which then
        // fails at them.
        for (const auto& l : literals) {
            if (in_.peek() != l.word[0]) continue;
            for (const char* w = l.word; *w; ++w)
                if (in_.get() != *w) fail_at(start, "invalid literal");
            result.kind = l.kind;
            result.boolean = l.value;
            return;
        }
        fail_at(start, "invalid literal");
    }

    // Returns -1 only at end of input and does not consume. Any other non-hex character fails at
    // once.
    int hex_digit() {
        const int c = in_.peek();
        if (c == kEnd) return -1;
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        fail("invalid unicode escape");
    }

    // The four hex digits after \u; "short unicode escape" (at the first digit) when the input ends first.
    uint32_t code_unit() {
        // Digits build the value in base 16: "00e9" gives 233. The error offset is the first
        // digit.
        const int64_t start = in_.offset();
        uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_digit();
            if (digit < 0) fail_at(start, "short unicode escape");
            in_.get();
            unit = unit * 16 + static_cast<uint32_t>(digit);
        }
        return unit;
    }

    // After "\u": one code point, a surrogate pair taken together, appended as UTF-8.
    void unicode_escape(std::string* out) {
        const int64_t start = in_.offset();
        uint32_t code = code_unit();
        if (code >= 0xDC00 && code <= 0xDFFF) fail_at(start, "invalid unicode escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (in_.get() != '\\' || in_.get() != 'u') fail_at(start, "invalid unicode escape");
            const uint32_t low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) fail_at(start, "invalid unicode escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (!out) return;
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // A string, into `out` unless it is null (then only checked, at any length).
    void string(std::string* out) {
        in_.get();  // opening quote
        if (out) out->clear();
        while (true) {
            // The check runs before each character is read, so up to kMaxMlip4JsonString decoded
            // bytes are accepted. A longer stored string fails at the next character, even when
            // that is the closing quote. Unstored strings have no limit.
            if (out && out->size() > kMaxMlip4JsonString)
                fail("string longer than " + std::to_string(kMaxMlip4JsonString) + " bytes");
            const int c = in_.peek();
            if (c == kEnd) fail("unterminated string");
            // Raw bytes below 0x20 are rejected. Bytes of 0x80 and above are copied unchanged,
            // with no UTF-8 check.
            if (c < 0x20) fail("control character in string");
            in_.get();
            if (c == '"') return;
            if (c != '\\') {
                if (out) out->push_back(static_cast<char>(c));
                continue;
            }
            // The escape letter is consumed only after it is decoded. The u case consumes it first
            // and decodes the four digits itself.
            const int e = in_.peek();
            if (e == kEnd) fail("unterminated string escape");
            char decoded = 0;
            switch (e) {
                case '"': decoded = '"'; break;
                case '/': decoded = '/'; break;
                case '\\': decoded = '\\'; break;
                case 'b': decoded = '\b'; break;
                case 'f': decoded = '\f'; break;
                case 'n': decoded = '\n'; break;
                case 'r': decoded = '\r'; break;
                case 't': decoded = '\t'; break;
                case 'u':
                    in_.get();
                    unicode_escape(out);
                    continue;
                default: fail("invalid string escape");
            }
            in_.get();
            if (out) out->push_back(decoded);
        }
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, a finite double.
    static bool is_json_number(const std::string& t) {
        // number() collects characters loosely and this applies the JSON grammar: "01", "1.",
        // ".5", "+1" and "1e" are all rejected.
        size_t i = 0;
        auto digits = [&] {
            const size_t start = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            return i - start;
        };
        if (i < t.size() && t[i] == '-') ++i;
        if (i < t.size() && t[i] == '0')
            ++i;
        else if (digits() == 0)
            return false;
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (digits() == 0) return false;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (digits() == 0) return false;
        }
        return i == t.size();
    }

    double number() {
        std::string text;
        for (int c = in_.peek(); (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
             c = in_.peek()) {
            // Caps the collected text at kMaxMlip4JsonNumber characters. One more number character
            // fails.
            if (text.size() == kMaxMlip4JsonNumber) fail("invalid number");
            text.push_back(static_cast<char>(in_.get()));
        }
        if (text.empty()) fail("expected a number");
        if (!is_json_number(text)) fail("invalid number");
        char* end = nullptr;
        // "1e999" overflows to infinity and is rejected. Underflow such as "1e-999" still gives a
        // finite result and is accepted.
        const double result = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || !std::isfinite(result)) fail("invalid number");
        return result;
    }
};

// Schema errors carry no byte offset, unlike fail_at.
[[noreturn]] void invalid(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

Mlip4Json Mlip4Json::parse(const std::string& bytes) {
    StringSource source(bytes);
    // Parsing from a string stores everything; no keep rule is applied.
    return Parser<StringSource>(source).document(nullptr);
}

Mlip4Json Mlip4Json::parse(ModelFile& file, const Mlip4JsonKeep* keep) {
    // Reads from the file's current position; error offsets are whatever the file's offset()
    // reports.
    return Parser<ModelFile>(file).document(keep);
}

// A value that is not an object reports a missing key, the same as an absent key.
const Mlip4Json& Mlip4Json::at(const std::string& key) const {
    if (kind == Kind::object) {
        const auto found = members.find(key);
        if (found != members.end()) return found->second;
    }
    invalid("MLIP-4 JSON is missing key '" + key + "'");
}

const Mlip4Json& Mlip4Json::at(size_t index) const {
    if (kind != Kind::array || index >= elements.size()) invalid("MLIP-4 JSON array index is out of range");
    return elements[index];
}

double Mlip4Json::as_number() const {
    if (kind != Kind::number || !std::isfinite(number)) invalid("MLIP-4 JSON value is not a finite number");
    return number;
}

int32_t Mlip4Json::as_int() const {
    const double value = as_number();
    // The range check comes before the cast, so the cast is always in range: 3.0 passes, while 3.5
    // and 1e10 fail.
    if (value != std::round(value) || value < -2147483648.0 || value > 2147483647.0)
        invalid("MLIP-4 JSON value is not an integer");
    return static_cast<int32_t>(value);
}

const std::string& Mlip4Json::as_string() const {
    if (kind != Kind::string) invalid("MLIP-4 JSON value is not a string");
    return text;
}

bool Mlip4Json::as_bool() const {
    if (kind != Kind::boolean) invalid("MLIP-4 JSON value is not a boolean");
    return boolean;
}

// Returns only the stored elements. The member's length can be larger when a keep rule dropped
// some. A wrong kind fails at the member's byte offset.
const std::vector<Mlip4Json>& Mlip4Json::array(const std::string& key) const {
    const Mlip4Json& member = at(key);
    if (member.kind != Kind::array) fail_at(member.offset, "'" + key + "' must be an array");
    return member.elements;
}

const Mlip4Json& Mlip4Json::object(const std::string& key) const {
    const Mlip4Json& member = at(key);
    if (member.kind != Kind::object) fail_at(member.offset, "'" + key + "' must be an object");
    return member;
}

}  // namespace korvex
