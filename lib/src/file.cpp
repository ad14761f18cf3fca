#include "velnor/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Bytes asked of read() at a time while the file's size is unknown (/proc and /sys report 0 or
// a page for files of any length).
constexpr size_t kReadBlock = 64 * 1024;

VelnorFileResult statusOf(const struct stat &st) {
    if (S_ISREG(st.st_mode)) return {};
    return {S_ISDIR(st.st_mode) ? VELNOR_FILE_DIRECTORY : VELNOR_FILE_NOT_REGULAR, 0};
}

VelnorFileResult unreadable(int err) {
    if (err == ENOENT || err == ENOTDIR) return {VELNOR_FILE_MISSING, err};
    return {VELNOR_FILE_UNREADABLE, err};
}

// Opens a regular file for reading. The type is looked at before opening, so that no device is
// ever opened (opening one may have effects of its own), and again on the descriptor, which is
// what is read. O_NONBLOCK keeps a FIFO put in place between the two looks from blocking.
VelnorFileResult openRegular(const std::string &path, int *fd) {
    *fd = -1;
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) return unreadable(errno);
    if (VelnorFileResult r = statusOf(st); r.status != VELNOR_FILE_OK) return r;
    const int f = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f < 0) return unreadable(errno);
    if (fstat(f, &st) != 0) {
        const int err = errno;
        close(f);
        return {VELNOR_FILE_UNREADABLE, err};
    }
    if (VelnorFileResult r = statusOf(st); r.status != VELNOR_FILE_OK) {
        close(f);
        return r;
    }
    *fd = f;
    return {};
}

// Reads until end of file or until `cap` bytes are in *text.
VelnorFileResult readUpTo(int fd, size_t cap, std::string *text) {
    size_t have = 0;
    while (have < cap) {
        const size_t want = cap - have < kReadBlock ? cap - have : kReadBlock;
        text->resize(have + want);
        const ssize_t n = read(fd, text->data() + have, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            text->clear();
            return {VELNOR_FILE_UNREADABLE, err};
        }
        if (n == 0) break;
        have += size_t(n);
    }
    text->resize(have);
    return {};
}

std::string sizeText(size_t bytes) {
    constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

VelnorFileResult velnor_file_read(const std::string &path, size_t limit, std::string *text) {
    text->clear();
    int fd = -1;
    VelnorFileResult r = openRegular(path, &fd);
    if (r.status != VELNOR_FILE_OK) return r;
    struct stat st = {};
    if (fstat(fd, &st) == 0 && st.st_size > 0 && size_t(st.st_size) > limit) {
        close(fd);
        return {VELNOR_FILE_TOO_LARGE, 0};
    }
    // One byte past the limit tells a file that grew since fstat, or one whose size the file
    // system does not report.
    r = readUpTo(fd, limit == SIZE_MAX ? limit : limit + 1, text);
    close(fd);
    if (r.status == VELNOR_FILE_OK && text->size() > limit) {
        text->clear();
        text->shrink_to_fit();
        return {VELNOR_FILE_TOO_LARGE, 0};
    }
    return r;
}

VelnorFileResult velnor_file_read_head(const std::string &path, size_t bytes, std::string *text) {
    text->clear();
    int fd = -1;
    VelnorFileResult r = openRegular(path, &fd);
    if (r.status != VELNOR_FILE_OK) return r;
    r = readUpTo(fd, bytes, text);
    close(fd);
    return r;
}

std::string velnor_file_problem(VelnorFileResult result, size_t limit) {
    switch (result.status) {
        case VELNOR_FILE_OK: return "";
        case VELNOR_FILE_MISSING: return "does not exist";
        case VELNOR_FILE_DIRECTORY: return "is a directory";
        case VELNOR_FILE_NOT_REGULAR: return "is not a regular file";
        case VELNOR_FILE_TOO_LARGE: return "is larger than " + sizeText(limit);
        case VELNOR_FILE_UNREADABLE: break;
    }
    return std::string("cannot be read (") + strerror(result.error) + ")";
}
