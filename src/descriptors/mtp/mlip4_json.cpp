#include "descriptors/mtp/mlip4_json.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace korvex {

namespace {

class Parser {
public:
    explicit Parser(const std::string& bytes) : s_(bytes) {}

    Mlip4Json document() {
        Mlip4Json root = value(0);
        skip_space();
        if (pos_ != s_.size()) fail("trailing characters");
        return root;
    }

private:
    const std::string& s_;
    size_t pos_ = 0;

    [[noreturn]] void fail(const std::string& detail) const {
        throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(pos_) + ": " + detail);
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    void expect(char c) {
        skip_space();
        if (at_end()) fail("unexpected end of input");
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    // True (and consumed) when the next non-blank character is `c`.
    bool accept(char c) {
        skip_space();
        if (!at_end() && peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    Mlip4Json value(int depth) {
        skip_space();
        if (at_end()) fail("unexpected end of input");
        Mlip4Json result;
        const char c = peek();
        if (c == '"') {
            result.kind = Mlip4Json::Kind::string;
            result.text = string();
        } else if (c == '[' || c == '{') {
            if (depth >= kMaxMlip4JsonDepth) fail("nesting too deep");
            ++pos_;
            if (c == '[') {
                result.kind = Mlip4Json::Kind::array;
                if (!accept(']')) {
                    do result.elements.push_back(value(depth + 1));
                    while (accept(','));
                    expect_closing(']', ',');
                }
            } else {
                result.kind = Mlip4Json::Kind::object;
                if (!accept('}')) {
                    do {
                        skip_space();
                        if (at_end()) fail("unexpected end of input");
                        if (peek() != '"') fail("expected '\"'");
                        std::string key = string();
                        expect(':');
                        Mlip4Json member = value(depth + 1);
                        result.members.emplace(std::move(key), std::move(member));  // first one wins
                    } while (accept(','));
                    expect_closing('}', ',');
                }
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            literal(result);
        } else {
            result.kind = Mlip4Json::Kind::number;
            result.number = number();
        }
        return result;
    }

    // After the last element: the closing bracket, or the separator that was missing.
    void expect_closing(char closing, char separator) {
        skip_space();
        if (at_end()) fail("unexpected end of input");
        if (peek() != closing) fail(std::string("expected '") + separator + "'");
        ++pos_;
    }

    void literal(Mlip4Json& result) {
        static const struct {
            const char* word;
            Mlip4Json::Kind kind;
            bool value;
        } literals[] = {{"true", Mlip4Json::Kind::boolean, true},
                        {"false", Mlip4Json::Kind::boolean, false},
                        {"null", Mlip4Json::Kind::null, false}};
        for (const auto& l : literals) {
            const std::string word = l.word;
            if (s_.compare(pos_, word.size(), word) == 0) {
                pos_ += word.size();
                result.kind = l.kind;
                result.boolean = l.value;
                return;
            }
        }
        fail("invalid literal");
    }

    std::string string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (at_end()) fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail("unterminated string escape");
            const char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '/': out.push_back('/'); break;
                case '\\': out.push_back('\\'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u':
                    // Code points are not decoded: names in these files are plain ASCII.
                    if (s_.size() - pos_ < 4) fail("short unicode escape");
                    pos_ += 4;
                    out.push_back('?');
                    break;
                default: --pos_; fail("invalid string escape");
            }
        }
    }

    double number() {
        const size_t start = pos_;
        auto digits = [&] {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        };
        if (!at_end() && (peek() == '-' || peek() == '+')) ++pos_;
        digits();
        if (!at_end() && peek() == '.') {
            ++pos_;
            digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '-' || peek() == '+')) ++pos_;
            digits();
        }
        if (pos_ == start) fail("expected a number");
        const std::string text = s_.substr(start, pos_ - start);
        char* end = nullptr;
        const double result = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || !std::isfinite(result))
            fail("invalid number");
        return result;
    }
};

[[noreturn]] void invalid(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

Mlip4Json Mlip4Json::parse(const std::string& bytes) { return Parser(bytes).document(); }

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

const std::vector<Mlip4Json>& Mlip4Json::list() const {
    static const std::vector<Mlip4Json> none;
    return kind == Kind::array ? elements : none;
}

}  // namespace korvex
