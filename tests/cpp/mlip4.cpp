// The MLIP-4 JSON reader: exact messages and byte offsets, including inputs the potential loader never
// passes to it (an empty document), and the typed accessors.
#include <string>
#include <vector>

#include "descriptors/mtp/mlip4_json.hpp"

#include "check.hpp"

namespace {

using korvex::Mlip4Json;
using korvex::testing::expect;
using korvex::testing::message_of;

// Returns what message_of reports for parsing text; the loop below expects each failure to read
// "invalid MLIP-4 JSON at byte " followed by an offset and a reason.
std::string parse_error(const std::string& text) {
    return message_of([&] { Mlip4Json::parse(text); });
}

void malformed_documents_report_their_offset() {
    struct Case {
        std::string text;
        std::string message;  // after the "invalid MLIP-4 JSON at byte " prefix
    };
    const std::vector<Case> cases = {
        {"", "0: unexpected end of input"},
        {" \t\r\n", "4: unexpected end of input"},
        {"[", "1: unexpected end of input"},
        {"{", "1: unexpected end of input"},
        {"[1,", "3: unexpected end of input"},
        {"{\"a\":", "5: unexpected end of input"},
        {"{} x", "3: trailing characters"},
        {"1 2", "2: trailing characters"},
        {"[1 2]", "3: expected ','"},
        {"{\"a\" 1}", "5: expected ':'"},
        {"{\"a\":1 \"b\":2}", "7: expected ','"},
        {"{1:2}", "1: expected '\"'"},
        {"[tru]", "1: invalid literal"},
        {"nul", "0: invalid literal"},
        {"[falsey]", "6: expected ','"},
        {"[\"ab", "4: unterminated string"},
        {"[\"a\\", "4: unterminated string escape"},
        {"[\"\\x\"]", "3: invalid string escape"},
        {"[\"\\u12", "4: short unicode escape"},
        {"[\"\\u12\"]", "6: invalid unicode escape"},
        {"[\"\\udc00\"]", "4: invalid unicode escape"},
        {"[\"\\ud83d\\u0041\"]", "4: invalid unicode escape"},
        {"[\"a\nb\"]", "3: control character in string"},
        {"{\"a\":1,\"a\":2}", "7: duplicate key 'a'"},
        {"{\"\\u0061\":1,\"a\":2}", "12: duplicate key 'a'"},
        {"[+1]", "3: invalid number"},
        {"[.5]", "3: invalid number"},
        {"[1.]", "3: invalid number"},
        {"[00012]", "6: invalid number"},
        {"[-01]", "4: invalid number"},
        {"[NaN]", "1: expected a number"},
        {"[Infinity]", "1: expected a number"},
        {"[1,]", "3: expected a number"},
        {"[1e400]", "6: invalid number"},
        {"[-]", "2: invalid number"},
        {"[1e]", "3: invalid number"},
        {std::string(300, '['), "256: nesting too deep"},
        {std::string(1000000, '{'), "1: expected '\"'"},
        {"{\"a\":" + std::string(1000000, '['), "260: nesting too deep"},
    };
    // The depth cases pin the limit at 256 open containers. With 300 brackets the 257th, at byte
    // 256, fails. After "{\"a\":" the object is one level, so the 256th bracket, at byte 4 + 256 =
    // 260, fails. A million braces fail at byte 1, where a key's quote is due, before any depth is
    // reached.
    for (const Case& c : cases) {
        const std::string got = parse_error(c.text);
        // Only the first 20 characters of each input go into the failure text, so the
        // million-character cases stay readable.
        expect(got == "invalid MLIP-4 JSON at byte " + c.message,
               "JSON '" + c.text.substr(0, 20) + "': got '" + got + "'");
    }
}

void accepted_documents_and_accessors() {
    // Leading space and the trailing "\r\n" must be accepted, and "7E+1" shows that an upper-case
    // exponent with a plus sign parses, to 70.
    const Mlip4Json doc = Mlip4Json::parse(
        " {\"n\": [1, 0.5, 0, -2e-3, 7E+1], \"s\": \"a\\u0041b\\n\\\"\", \"u\": \"\\u00e9\\ud83d\\ude00\","
        " \"k\": true, \"z\": null, \"big\": 3e9, \"half\": 2.5} \r\n");
    const auto& n = doc.array("n");
    expect(n.size() == 5 && n[0].as_number() == 1.0 && n[1].as_number() == 0.5 && n[2].as_number() == 0.0 &&
               n[3].as_number() == -2e-3 && n[4].as_int() == 70,
           "numbers");
    expect(doc.at("s").as_string() == "a" "Ab\n\"", "escapes");
    // A high surrogate followed by a low surrogate must be decoded as one UTF-8 character, not two
    // separate code units.
    expect(doc.at("u").as_string() == "\xC3\xA9\xF0\x9F\x98\x80", "\\u escapes and surrogate pairs as UTF-8");
    expect(doc.at("k").as_bool(), "boolean");
    // A generic lambda, so each check can pass its own closure type on to message_of.
    const auto error = [&](auto call) { return message_of(call); };
    expect(error([&] { doc.at("missing"); }) == "MLIP-4 JSON is missing key 'missing'", "missing key");
    expect(error([&] { doc.at("n").at(5); }) == "MLIP-4 JSON array index is out of range", "index out of range");
    expect(error([&] { doc.at("s").as_number(); }) == "MLIP-4 JSON value is not a finite number", "string as number");
    // 3e9 is a whole number but lies outside the int32 range, so as_int rejects it with the same
    // message it gives for the fraction 2.5.
    expect(error([&] { doc.at("big").as_int(); }) == "MLIP-4 JSON value is not an integer", "beyond int32");
    expect(error([&] { doc.at("half").as_int(); }) == "MLIP-4 JSON value is not an integer", "fraction");
    // as_int tests for a finite number before it tests for an integer, so null gets the number
    // message.
    expect(error([&] { doc.at("z").as_int(); }) == "MLIP-4 JSON value is not a finite number", "null as integer");
    expect(error([&] { doc.at("n").as_string(); }) == "MLIP-4 JSON value is not a string", "array as string");
    expect(error([&] { doc.at("z").as_bool(); }) == "MLIP-4 JSON value is not a boolean", "null as boolean");
    // Asking an array for a key reports a missing key rather than a type error.
    expect(error([&] { doc.at("n").at("x"); }) == "MLIP-4 JSON is missing key 'x'", "key of an array");
    // array and object give the byte offset of the offending value: after " {\"n\": " the '[' of
    // "n" sits at byte 7.
    expect(error([&] { doc.array("z"); }) == "invalid MLIP-4 JSON at byte 97: 'z' must be an array", "null as array");
    expect(error([&] { doc.object("n"); }) == "invalid MLIP-4 JSON at byte 7: 'n' must be an object", "array as object");
}

}  // namespace

// Runs the table of rejected documents first, then the checks on the accepted document and its
// accessors.
void mlip4_json_reader() {
    malformed_documents_report_their_offset();
    accepted_documents_and_accessors();
}
