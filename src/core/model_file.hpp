#pragma once
// Model files chosen by the caller (MTP potentials, NEP models), read in bounded pieces: the memory
// a reader uses is set by what it keeps, never by the size of the file.
#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

class ModelFile {
public:
    enum class Opened { ok, cannot_open, not_regular_file };

    ModelFile() = default;
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;
    ~ModelFile();

    // Opens without blocking, so that a FIFO or a device never waits for a writer, and keeps the file
    // only if it is a regular file. A leading UTF-8 byte-order mark is skipped (offsets still count it).
    Opened open(const std::string& path);

    static constexpr int kEnd = -1;

    // The next byte (0 to 255) without consuming it, or kEnd.
    int peek() {
        if (begin_ == end_ && !refill()) return kEnd;
        return static_cast<unsigned char>(buffer_[begin_]);
    }
    int get() {
        const int c = peek();
        if (c != kEnd) {
            ++begin_;
            ++offset_;
        }
        return c;
    }
    // Bytes consumed since the start of the file.
    int64_t offset() const { return offset_; }
    int64_t size() const { return size_; }

    // Reads up to `count` bytes into `out`; the number read (0 at the end).
    int64_t read(char* out, int64_t count);

private:
    bool refill();

    int fd_ = -1;
    int64_t size_ = 0;
    int64_t offset_ = 0;
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// `text` with every byte outside printable ASCII written as \xNN, so that a message shows what an
// invisible or binary token really holds.
std::string printable(const std::string& text);

}  // namespace korvex
