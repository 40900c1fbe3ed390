/*
 * Loads an MLIP-2 MTP potential text file into an OfficialMtpModel, or passes a file whose first
 * non-blank byte is '{' or '[' to the MLIP-4 loader. CheckedBuffer sits under a std::istream and
 * ends the byte stream at a control byte or an overlong run of number characters, keeping the
 * reason. Mlip2Stream wraps that stream with formatted-read helpers; each failure throws
 * std::invalid_argument naming the file, and the buffer's reason replaces the local message once
 * reading has reached it. load_official_mtp_model reads the header, then calls read_radial_basis,
 * read_radial_coeffs, read_alpha_tables and validate_tables in that order, because each step
 * relies on counts set by the steps before it.
 */
#include "descriptors/mtp/mlip2_reader.hpp"

#include <cctype>
#include <cmath>
#include <iomanip>
#include <istream>
#include <limits>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "core/model_file.hpp"
#include "descriptors/mtp/mlip4.hpp"

namespace korvex {

namespace {

// Every error path ends here, so each message carries the path, and nothing partly built is
// returned.
[[noreturn]] void fail_file(const std::string& path, const std::string& detail) {
    throw std::invalid_argument("invalid MLIP-2 MTP potential '" + path + "': " + detail);
}

// Longest word and longest number a potential can hold; a line can be any length (a whole table may sit
// on one line), but neither a word nor a number can grow without bound before it is refused.
constexpr std::streamsize kMaxWordBytes = 4096;
constexpr int64_t kMaxNumberBytes = 1024;
// Header lines are compared whole, and 64 bytes is more than "version = 1.1.0" plus a CR, so a
// longer line cannot match anyway.
constexpr int kMaxHeaderLineBytes = 64;

// The bytes of a model file for formatted extraction. Binary content, and runs of number characters
// longer than any number (which formatted extraction would keep whole), end the stream where they
// start; the reason is reported once the reader gets there.
class CheckedBuffer : public std::streambuf {
public:
    explicit CheckedBuffer(ModelFile& file) : file_(file) {}

    // Why the stream ended early, once reading reached that point; empty otherwise.
    const std::string& refusal() const { return reached_ ? refusal_ : kNone; }

protected:
    // The file is read in 64 KiB chunks. Each chunk is scanned and cut short at the first refused
    // byte, so the reader gets every byte before that byte, and the next call returns EOF.
    // number_run_ is a member, so a run of number characters is counted across chunk boundaries.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // A refusal found in an earlier chunk: all bytes before it have been consumed, so the
        // reader has now reached it.
        if (!refusal_.empty()) {
            reached_ = true;
            return traits_type::eof();
        }
        const int64_t start = file_.offset();
        int64_t got = file_.read(chunk_.data(), static_cast<int64_t>(chunk_.size()));
        for (int64_t i = 0; i < got; ++i) {
            const auto c = static_cast<unsigned char>(chunk_[i]);
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') || c == 0x7F) {
                refusal_ = "file is not text: control byte " + printable(std::string(1, chunk_[i])) + " at byte " +
                           std::to_string(start + i);
            } else if (std::isdigit(c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E') {
                // Example: a run of 1025 digits starting at byte s. The 1025th digit is at byte
                // s+1024, so the reported offset is s. The first 1024 digits are still delivered.
                if (++number_run_ > kMaxNumberBytes)
                    refusal_ = "a number longer than " + std::to_string(kMaxNumberBytes) + " characters at byte " +
                               std::to_string(start + i - kMaxNumberBytes);
            } else {
                // Whitespace, commas, braces and letters other than e/E all reset the run.
                number_run_ = 0;
            }
            if (!refusal_.empty()) {
                got = i;
                break;
            }
        }
        setg(chunk_.data(), chunk_.data(), chunk_.data() + got);
        // Zero bytes means either true end of file, with reached_ left false, or a refused byte at
        // the very start of this chunk.
        if (got == 0) {
            reached_ = !refusal_.empty();
            return traits_type::eof();
        }
        return traits_type::to_int_type(*gptr());
    }

private:
    // A static empty string lets refusal() return a reference even when no refusal has been
    // reached.
    static inline const std::string kNone;
    ModelFile& file_;
    std::vector<char> chunk_ = std::vector<char>(size_t{1} << 16);
    int64_t number_run_ = 0;
    std::string refusal_;
    bool reached_ = false;
};

// Formatted reading of one MLIP-2 file; every failure names the file and what went wrong.
class Mlip2Stream {
public:
    // in_ is built from buffer_, so buffer_ must stay declared before in_. byte_count_ is the
    // whole file size, and exceeds_file compares counts against it.
    Mlip2Stream(const std::string& path, ModelFile& file)
        : path_(path), byte_count_(file.size()), buffer_(file), in_(&buffer_) {}

    // Content refused by the buffer explains whatever failure it caused.
    [[noreturn]] void fail(const std::string& detail) const {
        fail_file(path_, buffer_.refusal().empty() ? detail : buffer_.refusal());
    }

    // A count read from the file can only be trusted as far as the file could hold that many items:
    // each needs at least one byte, so anything larger is a corrupt header, not a big potential.
    bool exceeds_file(int64_t count) const { return count > byte_count_; }

    // A header line, up to LF; a longer line than any header is cut short (and then matches nothing).
    bool line(std::string& text) {
        text.clear();
        for (int c = in_.get(); c != std::char_traits<char>::eof(); c = in_.get()) {
            if (c == '\n') return true;
            // At 64 bytes this returns without reading the rest of the line. The character just
            // read is dropped, and later reads continue mid-line.
            if (text.size() == kMaxHeaderLineBytes) return true;
            text.push_back(static_cast<char>(c));
        }
        // A last line with no final LF still counts if it is not empty.
        return !text.empty();
    }
    void skip_line() { in_.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

    bool word(std::string& text) {
        // setw lets at most 4097 characters be extracted, so a word of 4096 passes and anything
        // longer is refused. Its remainder is never read.
        if (!(in_ >> std::setw(kMaxWordBytes + 1) >> text)) return false;
        if (static_cast<std::streamsize>(text.size()) > kMaxWordBytes)
            fail("a word longer than " + std::to_string(kMaxWordBytes) + " bytes");
        return true;
    }

    // The next word, or the failure `missing` at end of input.
    std::string next_word(const char* missing) {
        std::string text;
        if (!word(text)) fail(missing);
        return text;
    }

    void expect_word(const std::string& expected) {
        std::string text;
        if (!word(text) || text != expected) fail("expected '" + expected + "'");
    }

    void expect_key(const std::string& key) {
        expect_word(key);
        expect_word("=");
    }

    template <class T>
    T value(const std::string& context) {
        T result{};
        // Extraction skips leading whitespace. On failure the message becomes the buffer's refusal
        // if the stream was cut off there.
        if (!(in_ >> result)) fail("could not read " + context);
        return result;
    }

    std::string word_value(const std::string& context) {
        std::string text;
        if (!word(text)) fail("could not read " + context);
        return text;
    }

    // Extracting a char skips whitespace first, so "{ 1 , 2 }" and "{1,2}" read the same.
    char character(const std::string& context) { return value<char>(context); }

    // `{v, v, ..., v}`: exactly one separator character between values, whatever it is.
    template <class T, class Store>
    void brace_list(int64_t count, const std::string& name, Store&& store) {
        // With count 0 this reads only "{" and "}".
        if (character(name + " opening brace") != '{') fail("expected opening brace for " + name);
        for (int64_t k = 0; k < count; ++k) {
            // The separator can be any non-space character, so "{1;2}" is accepted too.
            if (k > 0) character(name + " separator");
            store(k, value<T>(name + " value"));
        }
        if (character(name + " closing brace") != '}') fail("expected closing brace for " + name);
    }

    // `{{a, b, c, d}, {a, b, c, d}, ...}` with four ints per row.
    std::vector<std::array<int32_t, 4>> row_table(int64_t count, const std::string& name) {
        std::vector<std::array<int32_t, 4>> rows;
        // Callers check count with exceeds_file first, so this reservation is bounded by the file
        // size.
        rows.reserve(static_cast<size_t>(count));
        if (character(name + " opening brace") != '{') fail("expected opening brace for " + name);
        for (int64_t r = 0; r < count; ++r) {
            // Any characters before a row's opening brace are skipped. Only the end of input stops
            // the loop, and it does so through the failure in value.
            while (character(name + " row") != '{') {
            }
            std::array<int32_t, 4> row{};
            for (int k = 0; k < 4; ++k) {
                if (k > 0) character(name + " separator");
                row[k] = value<int32_t>(name + " value");
            }
            if (character(name + " row closing brace") != '}') fail("expected row closing brace for " + name);
            // The separator is consumed only between rows, so the outer closing brace follows the
            // last row directly.
            if (r + 1 < count) character(name + " row separator");
            rows.push_back(row);
        }
        if (character(name + " closing brace") != '}') fail("expected closing brace for " + name);
        return rows;
    }

private:
    std::string path_;
    int64_t byte_count_ = 0;
    CheckedBuffer buffer_;
    std::istream in_;
};

// Accepts CRLF line endings, since line() stops at LF and keeps the CR.
bool is_line(const std::string& text, const std::string& expected) {
    return text == expected || text == expected + "\r";
}

// key is the word the caller has already read. The optional scaling here multiplies the header's
// scaling, e.g. 2 in the header and 0.5 here give 1.0.
void read_radial_basis(Mlip2Stream& in, OfficialMtpModel& model, std::string& key) {
    if (key == "scaling") {
        in.expect_word("=");
        model.scaling *= in.value<double>("radial basis scaling");
        key = in.next_word("missing min_dist");
    }
    if (key != "min_dist") in.fail("expected min_dist");
    in.expect_word("=");
    model.min_dist = in.value<double>("min_dist");
    in.expect_key("max_dist");
    model.max_dist = in.value<double>("max_dist");
    in.expect_key("radial_basis_size");
    model.radial_basis_size = in.value<int32_t>("radial_basis_size");
    // These checks run before any coefficient storage is sized from the parameters.
    if (!std::isfinite(model.min_dist) || !std::isfinite(model.max_dist) || !(model.min_dist >= 0.0) ||
        !(model.min_dist < model.max_dist) || model.radial_basis_size < 1)
        in.fail("invalid radial basis parameters");
    in.expect_key("radial_funcs_count");
    model.radial_funcs_count = in.value<int32_t>("radial_funcs_count");
    if (model.radial_funcs_count < 1) in.fail("radial_funcs_count must be positive");
}

void read_radial_coeffs(Mlip2Stream& in, OfficialMtpModel& model) {
    const int64_t species = model.species_count;
    // Both factors are int32, so per_pair fits in int64, and species*species does too. Only the
    // final product needs an overflow check.
    const int64_t per_pair = static_cast<int64_t>(model.radial_funcs_count) * model.radial_basis_size;
    int64_t total = 0;
    // Example: 2 species, 3 functions, basis size 8 give 4 * 24 = 96 doubles. Each of them must
    // fit within the file's byte count.
    if (__builtin_mul_overflow(species * species, per_pair, &total) || in.exceeds_file(total))
        in.fail("invalid radial basis parameters");
    in.expect_word("radial_coeffs");
    model.radial_coeffs.assign(static_cast<size_t>(total), 0.0);
    for (int64_t i = 0; i < species; ++i) {
        for (int64_t j = 0; j < species; ++j) {
            const std::string label = in.word_value("radial species pair");
            // Blocks must come in row-major order. For 2 species that is 0-0, 0-1, 1-0, 1-1.
            if (label != std::to_string(i) + "-" + std::to_string(j))
                in.fail("unexpected radial coefficient block " + label);
            // Layout: ((i*species + j)*funcs + mu)*basis + k. Example: with 2 species, 3 functions
            // and basis 8, pair 1-0, mu 2, k 5 sits at 2*24 + 2*8 + 5 = 69.
            double* pair = model.radial_coeffs.data() + (i * species + j) * per_pair;
            for (int32_t mu = 0; mu < model.radial_funcs_count; ++mu) {
                double* function = pair + static_cast<int64_t>(mu) * model.radial_basis_size;
                in.brace_list<double>(model.radial_basis_size, "radial coefficients",
                                      [&](int64_t k, double v) { function[k] = v; });
            }
        }
    }
}

void read_alpha_tables(Mlip2Stream& in, OfficialMtpModel& model) {
    in.expect_key("alpha_moments_count");
    model.alpha_moments_count = in.value<int32_t>("alpha_moments_count");
    in.expect_key("alpha_index_basic_count");
    const int32_t basic_count = in.value<int32_t>("alpha_index_basic_count");
    // Bounding the counts by the file size keeps row_table's reservation from a corrupt header
    // small.
    if (model.alpha_moments_count < 1 || basic_count < 1 || in.exceeds_file(model.alpha_moments_count) ||
        in.exceeds_file(basic_count))
        in.fail("alpha counts must be positive");
    in.expect_key("alpha_index_basic");
    model.alpha_index_basic = in.row_table(basic_count, "alpha_index_basic");

    in.expect_key("alpha_index_times_count");
    const int32_t times_count = in.value<int32_t>("alpha_index_times_count");
    // Zero is allowed and reads as "{}".
    if (times_count < 0 || in.exceeds_file(times_count)) in.fail("alpha_index_times_count must not be negative");
    in.expect_key("alpha_index_times");
    model.alpha_index_times = in.row_table(times_count, "alpha_index_times");

    in.expect_key("alpha_scalar_moments");
    const int32_t scalar_count = in.value<int32_t>("alpha_scalar_moments");
    if (scalar_count < 1 || in.exceeds_file(scalar_count)) in.fail("alpha_scalar_moments must be positive");
    in.expect_key("alpha_moment_mapping");
    model.alpha_moment_mapping.assign(static_cast<size_t>(scalar_count), 0);
    in.brace_list<int32_t>(scalar_count, "alpha_moment_mapping",
                           [&](int64_t k, int32_t v) { model.alpha_moment_mapping[k] = v; });
}

// Runs after every table is read, because the index tables refer to alpha_moments_count and
// radial_funcs_count.
void validate_tables(const Mlip2Stream& in, const OfficialMtpModel& model) {
    const int64_t moments = model.alpha_moments_count;
    auto is_moment = [moments](int32_t index) { return index >= 0 && index < moments; };
    // Basic moment j is stored at moment j, so there can be no more rows than moments.
    if (static_cast<int64_t>(model.alpha_index_basic.size()) > moments)
        in.fail("alpha_index_basic contains an out-of-range value");
    // mu selects a radial function. The three powers must be non-negative, and their sum, widened
    // to avoid overflow, is capped at kMaxMomentRank.
    for (const auto& [mu, a, b, c] : model.alpha_index_basic) {
        if (mu < 0 || mu >= model.radial_funcs_count || a < 0 || b < 0 || c < 0 ||
            static_cast<int64_t>(a) + b + c > kMaxMomentRank)
            in.fail("alpha_index_basic contains an out-of-range value");
    }
    // p, q and t must all index moments. The multiplier is not range-checked.
    for (const auto& [p, q, multiplier, t] : model.alpha_index_times) {
        if (!is_moment(p) || !is_moment(q) || !is_moment(t))
            in.fail("alpha_index_times contains an out-of-range value");
    }
    for (int32_t index : model.alpha_moment_mapping)
        if (!is_moment(index)) in.fail("alpha_moment_mapping contains an out-of-range value");
    // Checked last, so it covers the product of both scaling fields, e.g. two large values whose
    // product overflows to infinity.
    if (!std::isfinite(model.scaling)) in.fail("scaling must be finite");
}

}  // namespace

std::shared_ptr<const OfficialMtpModel> load_official_mtp_model(const std::string& path) {
    ModelFile file;
    // fail_file never returns, so the failing cases cannot fall through.
    switch (file.open(path)) {
        case ModelFile::Opened::ok: break;
        case ModelFile::Opened::cannot_open: fail_file(path, "cannot open file");
        case ModelFile::Opened::not_regular_file: fail_file(path, "not a regular file (a directory, FIFO or device)");
    }
    // Line 1 must be exactly "MTP", so leading blanks rule out MLIP-2 whatever follows them.
    bool blank = false;
    // Leading whitespace is consumed from the file before any stream is built. This allows it for
    // MLIP-4 input, and its presence is recorded for MLIP-2.
    for (int c = file.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
         c = file.peek()) {
        file.get();
        blank = true;
    }
    if (file.peek() == '{' || file.peek() == '[') return load_mlip4_potential(file);
    if (blank) fail_file(path, "file is not in MTP format");
    Mlip2Stream in(path, file);

    std::string text;
    // The first two lines must match exactly, apart from an optional trailing CR.
    if (!in.line(text) || !is_line(text, "MTP")) in.fail("file is not in MTP format");
    if (!in.line(text) || !is_line(text, "version = 1.1.0")) in.fail("only MTP version 1.1.0 is supported");

    auto model = std::make_shared<OfficialMtpModel>();
    std::string key = in.next_word("missing potential header");
    if (key == "potential_name") {
        in.expect_word("=");
        // The name is read to move past it and is then discarded.
        in.word_value("potential_name");
        key = in.next_word("missing species_count");
    }
    if (key == "scaling") {
        in.expect_word("=");
        model->scaling = in.value<double>("scaling");
        key = in.next_word("missing species_count");
    }
    if (key != "species_count") in.fail("expected species_count");
    in.expect_word("=");
    model->species_count = in.value<int32_t>("species_count");
    if (model->species_count < 1) in.fail("species_count must be positive");
    key = in.next_word("missing radial_basis_type");
    if (key == "potential_tag") {
        // Whatever follows potential_tag on its line is skipped, including an empty value.
        in.skip_line();
        key = in.next_word("missing radial_basis_type");
    }
    if (key != "radial_basis_type") in.fail("expected radial_basis_type");
    in.expect_word("=");
    model->radial_basis_type = in.word_value("radial_basis_type");
    if (model->radial_basis_type != "RBChebyshev" && model->radial_basis_type != "RBChebyshev_repuls")
        in.fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    // This word is handed to read_radial_basis, which accepts only scaling or min_dist here.
    key = in.next_word("missing radial basis parameters");

    read_radial_basis(in, *model, key);
    read_radial_coeffs(in, *model);
    read_alpha_tables(in, *model);
    validate_tables(in, *model);
    return model;
}

}  // namespace korvex
