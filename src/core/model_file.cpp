/*
 * Provides buffered, read-only access to a regular file. `open` validates the path and takes the
 * descriptor. `refill` loads one 64 KiB chunk, and peek, get and read consume bytes from [begin_,
 * end_) while offset_ counts them. `printable` escapes text for error messages.
 */
#include "core/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvex {

namespace {

constexpr size_t kChunkBytes = size_t{1} << 16;

}  // namespace

ModelFile::~ModelFile() {
    if (fd_ >= 0) ::close(fd_);
}

ModelFile::Opened ModelFile::open(const std::string& path) {
    // A path with an embedded NUL would name another file than the caller's.
    if (path.empty() || path.find('\0') != std::string::npos) return Opened::cannot_open;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Opened::cannot_open;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return Opened::cannot_open;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return Opened::not_regular_file;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was needed only for the open itself; clearing it lets later reads wait
    // normally. If the flags cannot be read, the descriptor stays non-blocking.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<int64_t>(status.st_size);
    buffer_.resize(kChunkBytes);
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    // The mark is recognised only when the first chunk holds at least three bytes. offset_ starts
    // at 3, so offsets still equal file positions.
    if (refill() && end_ >= 3 && std::memcmp(buffer_.data(), kByteOrderMark, 3) == 0) {
        begin_ = 3;
        offset_ = 3;
    }
    return Opened::ok;
}

bool ModelFile::refill() {
    if (fd_ < 0) return false;
    // Both indices are reset even when the read fails, so `peek` keeps returning kEnd and tries to
    // read again on each call.
    begin_ = end_ = 0;
    while (true) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        // A read interrupted by a signal is retried, while end of file and read errors both end
        // the data.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        end_ = static_cast<size_t>(got);
        return true;
    }
}

int64_t ModelFile::read(char* out, int64_t count) {
    int64_t done = 0;
    while (done < count && peek() != kEnd) {
        const auto take = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(end_ - begin_)));
        std::memcpy(out + done, buffer_.data() + begin_, take);
        begin_ += take;
        offset_ += static_cast<int64_t>(take);
        done += static_cast<int64_t>(take);
    }
    return done;
}

std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            result.push_back(c);
        } else if (byte == '\\') {
            // Escaping the backslash itself keeps the output unambiguous, so a literal \x41 in the
            // text cannot pass for an escaped byte. For example, a newline becomes \x0a.
            result += "\\\\";
        } else {
            result += "\\x";
            result.push_back(kHex[byte >> 4]);
            result.push_back(kHex[byte & 15]);
        }
    }
    return result;
}

}  // namespace korvex
