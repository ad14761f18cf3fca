// Standard output and error of this process into files while a session runs, for the tests
// that look for secrets in everything the process printed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace kxtest {

inline std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard output and error into files of their own while the session runs.
class OutputCapture {
public:
    explicit OutputCapture(const std::string &dir) : out_(dir + "/stdout.txt"), err_(dir + "/stderr.txt") {
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ok_ = savedOut_ >= 0 && savedErr_ >= 0 && o >= 0 && e >= 0 && dup2(o, 1) >= 0 && dup2(e, 2) >= 0;
        if (o >= 0) close(o);
        if (e >= 0) close(e);
    }
    ~OutputCapture() { end(); }
    bool ok() const { return ok_; }
    // Restores both and returns what was written to them.
    std::string end() {
        if (savedOut_ < 0) return text_;
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        savedOut_ = savedErr_ = -1;
        text_ = fileText(out_) + fileText(err_);
        unlink(out_.c_str());
        unlink(err_.c_str());
        return text_;
    }

private:
    std::string out_, err_, text_;
    int savedOut_ = -1, savedErr_ = -1;
    bool ok_ = false;
};

}  // namespace kxtest
