#include "velnor/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Bytes asked of read() at a time while the file's size is unknown (/proc and /sys report 0 or
// a page for files of any length).
constexpr size_t kReadBlock = 64 * 1024;
// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;
// mkstemp's random part.
constexpr size_t kTempRandom = 6;
constexpr char kTempPattern[] = "XXXXXX";
// New temporaries tried when one vanishes between its creation and its lock (another process's
// clean-up took it for a crash's).
constexpr int kTempAttempts = 3;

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

// ---- Writing.

namespace {

std::string errorText(int err) { return strerror(err); }

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool isTempName(const std::string &name, const std::string &prefix) {
    if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

VelnorFileWriteResult failed(VelnorFileWriteResult r, int err, const std::string &what) {
    r.error = err ? err : EIO;
    r.problem = what + " (" + errorText(r.error) + ")";
    return r;
}

}  // namespace

std::string velnor_file_target(const std::string &path, int *error) {
    *error = 0;
    std::string at = path;
    for (int hops = 0; hops <= kMaxLinks; hops++) {
        struct stat st = {};
        if (lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;  // nothing there: the file is made at this name
            *error = errno;
            return "";
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = readlink(at.c_str(), link.data(), link.size());
        if (n < 0) {
            *error = errno;
            return "";
        }
        if (size_t(n) >= link.size()) {  // grew since lstat: read again
            hops--;
            continue;
        }
        link.resize(size_t(n));
        at = !link.empty() && link[0] == '/' ? link : folderOf(at) + "/" + link;
    }
    *error = ELOOP;
    return "";
}

bool velnor_file_make_folders(const std::string &dir, std::string *problem) {
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st = {};
        if (err == EEXIST) {
            if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            err = ENOTDIR;
        }
        // A parent that exists but may not be made again (EACCES, EROFS on "/home") is fine
        // when it is a folder.
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (problem) *problem = "cannot create the folder " + part + " (" + errorText(err) + ")";
        return false;
    }
    return true;
}

VelnorFileWriteResult velnor_file_replace(const std::string &path, const std::string &text,
                                          const std::string &temp_prefix) {
    VelnorFileWriteResult r;
    int err = 0;
    r.target = velnor_file_target(path, &err);
    if (r.target.empty()) {
        r.target = path;
        return failed(r, err, "cannot follow the link " + path);
    }
    const std::string dir = folderOf(r.target);
    const std::string prefix = temp_prefix.empty() ? nameOf(r.target) + "." : temp_prefix;
    for (int attempt = 0; attempt < kTempAttempts; attempt++) {
        std::string temp = dir + "/" + prefix + kTempPattern;
        const int fd = mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
        if (fd < 0) return failed(r, errno, "cannot create a file in " + dir);
        // Held until the rename: a start-up's clean-up leaves a locked temporary alone.
        // (A file system without locks goes on unlocked.)
        (void)flock(fd, LOCK_EX);
        struct stat st = {};
        if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
            close(fd);
            continue;  // taken away before the lock: a new one
        }
        bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
        err = errno;
        if (!ok) {
            unlink(temp.c_str());
            close(fd);
            return failed(r, err, "cannot write " + temp);
        }
        if (rename(temp.c_str(), r.target.c_str()) != 0) {
            err = errno;
            unlink(temp.c_str());
            close(fd);
            return failed(r, err, "cannot replace " + r.target);
        }
        close(fd);
        const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
        return r;
    }
    return failed(r, EAGAIN, "cannot keep a temporary file in " + dir);
}

int velnor_file_remove_stale(const std::string &path, const std::string &temp_prefix) {
    int err = 0;
    const std::string target = velnor_file_target(path, &err);
    if (target.empty()) return 0;
    const std::string dir = folderOf(target);
    const std::string prefix = temp_prefix.empty() ? nameOf(target) + "." : temp_prefix;
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR *d = fdopendir(dirFd);
    if (!d) {
        close(dirFd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(d))
        if (isTempName(entry->d_name, prefix)) names.push_back(entry->d_name);
    int removed = 0;
    for (const std::string &name : names) {
        struct stat before = {}, held = {}, now = {};
        if (fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) continue;
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        // A writer holds its temporary locked; one nobody holds belongs to a writer that is gone.
        // The name is removed only while it still names the file that was locked.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino && unlinkat(dirFd, name.c_str(), 0) == 0)
            removed++;
        close(fd);
    }
    closedir(d);  // closes dirFd
    return removed;
}
