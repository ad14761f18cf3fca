/*
 * Checks how protocol constants are generated, loaded from a JSON file and validated. The fixture
 * gives each test a temporary directory and a log whose lines are collected in memory. A test
 * writes a file there, points the library at it with velnor_constants_set_path, and then reads
 * values by name through the getter for their kind. The path lives outside the fixture, so it has
 * to be set before reading and is reset in TearDown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "velnor/constants.h"

namespace {
struct Captured {
    std::vector<std::string> lines;
    // Static so that it fits the plain callback pointer; the collecting object comes back through
    // user. The level is ignored because the tests look only at the text.
    static void cb(uint32_t, const char *msg, void *user) { static_cast<Captured *>(user)->lines.push_back(msg); }
};

class ConstantsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kx-constants-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        velnor_log_init(&log_, VELNOR_LOG_ALL, Captured::cb, &captured_);
    }
    void TearDown() override {
        // The path outlasts this fixture, so it must not keep pointing into the directory that is
        // removed next.
        velnor_constants_set_path("");
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
    Captured captured_;
    VelnorLog log_;
};
}  // namespace

// Walks the library's own table, so a constant added there is covered without a change here. The
// meaning of info.size depends on the kind: the byte count for BYTES, the number of characters for
// HEX, and the largest accepted value for UINT.
TEST_F(ConstantsTest, GeneratedFileIsCompleteAndReproducible) {
    EXPECT_EQ(velnor_constants_generate_json(7), velnor_constants_generate_json(7));
    EXPECT_NE(velnor_constants_generate_json(7), velnor_constants_generate_json(8));
    const std::string path = dir_ + "/gen.json";
    ASSERT_EQ(velnor_constants_write_generated(path, 7), VELNOR_ERR_SUCCESS);
    velnor_constants_set_path(path);
    size_t count = 0;
    const VelnorConstantInfo *table = velnor_constants_table(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; i++) {
        const auto &info = table[i];
        switch (info.kind) {
            case VELNOR_CONSTANT_BYTES: {
                std::vector<uint8_t> buf(info.size);
                EXPECT_EQ(velnor_constants_bytes(&log_, info.name, buf.data(), buf.size()), VELNOR_ERR_SUCCESS)
                    << info.name;
                break;
            }
            case VELNOR_CONSTANT_HEX:
            case VELNOR_CONSTANT_TEXT: {
                std::string text;
                EXPECT_EQ(velnor_constants_text(&log_, info.name, &text), VELNOR_ERR_SUCCESS) << info.name;
                if (info.kind == VELNOR_CONSTANT_HEX) EXPECT_EQ(text.size(), info.size) << info.name;
                break;
            }
            case VELNOR_CONSTANT_UINT: {
                uint64_t v = 0;
                EXPECT_EQ(velnor_constants_uint(&log_, info.name, &v), VELNOR_ERR_SUCCESS) << info.name;
                EXPECT_GE(v, 1u);
                EXPECT_LE(v, info.size);
                break;
            }
        }
    }
    // With all levels enabled, an empty list means that no successful read logged anything.
    EXPECT_TRUE(captured_.lines.empty());
}

// Each failure must log exactly one line that holds both the path and the constant's name, and
// velnor_constants_last_error must return that same line. A file that cannot be used and a value
// that is absent give UNINITIALIZED; a value that is present but malformed gives INVALID_DATA. The
// zz text has the full 32 characters, so only its digits are wrong, while 00112233 is just 4 of
// the 16 bytes.
TEST_F(ConstantsTest, FailuresNameTheFileAndTheValue) {
    struct Case {
        std::string content;  // empty: no file at all
        const char *name;
        VelnorErrorCode err;
        const char *why;
    } cases[] = {
        {"", "regist_aes_key", VELNOR_ERR_UNINITIALIZED, "file missing"},
        {"not json", "regist_aes_key", VELNOR_ERR_UNINITIALIZED, "file unreadable"},
        {"[1,2]", "regist_aes_key", VELNOR_ERR_UNINITIALIZED, "not an object"},
        {"{}", "regist_aes_key", VELNOR_ERR_UNINITIALIZED, "value missing"},
        {R"({"regist_aes_key": "00112233"})", "regist_aes_key", VELNOR_ERR_INVALID_DATA, "too short"},
        {R"({"regist_aes_key": "zz112233445566778899aabbccddeeff"})", "regist_aes_key", VELNOR_ERR_INVALID_DATA,
         "not hex"},
        {R"({"regist_aes_key": 5})", "regist_aes_key", VELNOR_ERR_INVALID_DATA, "wrong type"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = c.content.empty() ? dir_ + "/absent.json" : write("c" + std::to_string(n++), c.content);
        velnor_constants_set_path(path);
        // Cleared for each case, or the count of one line below would include earlier failures.
        captured_.lines.clear();
        uint8_t key[16];
        EXPECT_EQ(velnor_constants_bytes(&log_, c.name, key, sizeof(key)), c.err) << c.why;
        ASSERT_EQ(captured_.lines.size(), 1u) << c.why;
        EXPECT_NE(captured_.lines[0].find(path), std::string::npos) << c.why;
        EXPECT_NE(captured_.lines[0].find(c.name), std::string::npos) << c.why;
        EXPECT_EQ(velnor_constants_last_error(), captured_.lines[0]);
    }
}

TEST_F(ConstantsTest, UintRangeAndEnvironmentOverride) {
    const std::string path = write("u.json", R"({"gmac_refresh_interval": 0, "gmac_refresh_multiplier": 70000})");
    setenv(VELNOR_CONSTANTS_ENV, path.c_str(), 1);
    velnor_constants_set_path("");
    EXPECT_EQ(velnor_constants_path(), path);
    uint64_t v;
    // 0 lies below the lower limit of 1, and 70000 is rejected as too large.
    EXPECT_EQ(velnor_constants_uint(&log_, "gmac_refresh_interval", &v), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(velnor_constants_uint(&log_, "gmac_refresh_multiplier", &v), VELNOR_ERR_INVALID_DATA);
    unsetenv(VELNOR_CONSTANTS_ENV);
    // With the dedicated variable gone, the path is built from XDG_DATA_HOME; the directory need
    // not exist for that.
    setenv("XDG_DATA_HOME", "/nonexistent-xdg", 1);
    velnor_constants_set_path("");
    EXPECT_EQ(velnor_constants_path(), "/nonexistent-xdg/Lumra/protocol-constants.json");
    unsetenv("XDG_DATA_HOME");
}

TEST_F(ConstantsTest, ValuesAreNeverLogged) {
    const std::string path = dir_ + "/gen.json";
    ASSERT_EQ(velnor_constants_write_generated(path, 3), VELNOR_ERR_SUCCESS);
    velnor_constants_set_path(path);
    // Half of the key's 16 bytes, which forces the failure whose message is searched for the key
    // below.
    uint8_t wrongSize[8];
    captured_.lines.clear();
    EXPECT_EQ(velnor_constants_bytes(&log_, "regist_aes_key", wrongSize, sizeof(wrongSize)), VELNOR_ERR_INVALID_DATA);
    uint8_t key[16];
    ASSERT_EQ(velnor_constants_bytes(&log_, "regist_aes_key", key, sizeof(key)), VELNOR_ERR_SUCCESS);
    char hex[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // hex[32].
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", key[i]);
    for (const auto &line : captured_.lines) EXPECT_EQ(line.find(hex), std::string::npos);
}
