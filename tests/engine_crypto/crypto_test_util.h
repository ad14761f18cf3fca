// Helpers shared by the cipher tests: a generated protocol-constants file, hex, and the
// openssl command-line tool as an independent implementation.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velnor/constants.h"

using Bytes = std::vector<uint8_t>;

inline Bytes hex_bytes(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

inline Bytes text_bytes(const char *s) { return Bytes(s, s + strlen(s)); }
inline Bytes bytes_of4(const uint8_t *p) { return Bytes(p, p + 4); }

inline Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = uint8_t(seed + i * 7 + (i >> 3));
    return out;
}

// A temporary directory that is removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velnor-crypto-XXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made ? made : "/tmp";
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Writes a generated constants file and points the engine at it for the test's lifetime.
class GeneratedConstants {
public:
    explicit GeneratedConstants(uint64_t seed = 42) {
        path_ = dir_.path() + "/protocol-constants.json";
        EXPECT_EQ(velnor_constants_write_generated(path_, seed), VELNOR_ERR_SUCCESS);
        velnor_constants_set_path(path_);
    }
    ~GeneratedConstants() { velnor_constants_set_path(""); }
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_.path(); }

    static Bytes bytes(const char *name) {
        const VelnorConstantInfo *info = velnor_constants_info(name);
        EXPECT_NE(info, nullptr) << name;
        if (!info) return {};
        Bytes out(info->size);
        EXPECT_EQ(velnor_constants_bytes(nullptr, name, out.data(), out.size()), VELNOR_ERR_SUCCESS) << name;
        return out;
    }
    static uint64_t uint(const char *name) {
        uint64_t v = 0;
        EXPECT_EQ(velnor_constants_uint(nullptr, name, &v), VELNOR_ERR_SUCCESS) << name;
        return v;
    }

    // Rewrites the file without one value (a missing constant).
    void drop(const std::string &name) {
        std::ifstream in(path_);
        std::stringstream kept;
        std::string line;
        while (std::getline(in, line))
            if (line.find("\"" + name + "\"") == std::string::npos) kept << line << "\n";
        std::string text = kept.str();
        // The dropped value may have been the last one: remove a trailing comma before "}".
        const size_t close = text.rfind('}');
        const size_t comma = text.rfind(',', close);
        if (comma != std::string::npos && text.find_first_not_of(" \n", comma + 1) == close) text.erase(comma, 1);
        std::ofstream(path_) << text;
        velnor_constants_set_path(path_);
    }

private:
    TempDir dir_;
    std::string path_;
};

// Runs `openssl <args>` with `input` on standard input; the tool's standard output, or nothing
// when it failed.
inline std::optional<Bytes> openssl_cli(const std::string &args, const Bytes &input) {
    TempDir dir;
    const std::string in_path = dir.path() + "/in", out_path = dir.path() + "/out";
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(reinterpret_cast<const char *>(input.data()), std::streamsize(input.size()));
    }
    const std::string cmd = "openssl " + args + " < '" + in_path + "' > '" + out_path + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream out(out_path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
}

inline Bytes openssl_hmac_sha256(const Bytes &key, const Bytes &data) {
    auto out = openssl_cli("dgst -sha256 -mac HMAC -macopt hexkey:" + to_hex(key) + " -binary", data);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

#include <mutex>

#include "velnor/log.h"

// A log that keeps every line, for checking what was (or was not) logged.
class CapturedLog {
public:
    CapturedLog() { velnor_log_init(&log, VELNOR_LOG_ALL, &CapturedLog::cb, this); }
    VelnorLog log;

    size_t count(const std::string &needle) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto &line : lines_)
            if (line.find(needle) != std::string::npos) n++;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void cb(uint32_t, const char *message, void *user) {
        auto *self = static_cast<CapturedLog *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(message);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
