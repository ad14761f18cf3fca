/*
 * Checks the base64 encoder and decoder, first against OpenSSL for input lengths 0 to 64, then
 * against small cases for output room, invalid characters and partial groups. The encoder takes
 * the room for its text as a plain argument and needs space for a closing NUL. The decoder takes a
 * pointer to a size that is the capacity going in and the decoded length coming out, so it has to
 * be set again before another call.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "velnor/base64.h"

TEST(Base64, MatchesOpenSSLAndRoundTrips) {
    std::vector<uint8_t> data(64);
    // 37 is odd, so the 64 values are all different modulo 256 and a swapped or lost byte shows
    // up.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 37 + 11);
    for (size_t len = 0; len <= 64; len++) {
        char ours[128];
        ASSERT_EQ(velnor_base64_encode(data.data(), len, ours, sizeof(ours)), VELNOR_ERR_SUCCESS) << len;
        unsigned char theirs[128];
        // EVP_EncodeBlock returns the length without the NUL it appends, so n is exactly the text
        // to compare.
        const int n = EVP_EncodeBlock(theirs, data.data(), int(len));
        EXPECT_EQ(std::string(ours), std::string(reinterpret_cast<char *>(theirs), size_t(n))) << len;

        uint8_t back[64];
        size_t size = sizeof(back);
        ASSERT_EQ(velnor_base64_decode(ours, strlen(ours), back, &size), VELNOR_ERR_SUCCESS) << len;
        ASSERT_EQ(size, len);
        EXPECT_EQ(memcmp(back, data.data(), len), 0) << len;
    }
}

TEST(Base64, EncodeRoom) {
    // The bits 11111010 00000001 split into 62, 32 and 4, which encode as +, g and E; one = fills
    // the group, and the NUL makes it 5 chars.
    const uint8_t two[2] = {0xfa, 0x01};
    char out[5];
    ASSERT_EQ(velnor_base64_encode(two, 2, out, 5), VELNOR_ERR_SUCCESS);
    EXPECT_STREQ(out, "+gE=");
    EXPECT_EQ(velnor_base64_encode(two, 2, out, 4), VELNOR_ERR_BUFFER_TOO_SMALL) << "no room for the NUL";
    char one[1];
    EXPECT_EQ(velnor_base64_encode(two, 0, one, 1), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(velnor_base64_encode(two, 0, one, 0), VELNOR_ERR_BUFFER_TOO_SMALL);
}

TEST(Base64, DecodeTable) {
    struct Case {
        std::string text;
        size_t capacity;
        VelnorErrorCode err;
        std::string out;
        const char *why;
    } cases[] = {
        {"TWFu", 3, VELNOR_ERR_SUCCESS, "Man", "one group"},
        {"TW\nFu", 3, VELNOR_ERR_SUCCESS, "Man", "line feed skipped"},
        {"TW Fu", 3, VELNOR_ERR_INVALID_DATA, "", "blank is invalid"},
        {"TW\rFu", 3, VELNOR_ERR_INVALID_DATA, "", "carriage return is invalid"},
        {"TWFu\x80", 8, VELNOR_ERR_INVALID_DATA, "", "high byte is invalid"},
        {std::string("TW\0u", 4), 8, VELNOR_ERR_INVALID_DATA, "", "NUL inside the text is invalid"},
        {"TWFuTWFu", 3, VELNOR_ERR_BUFFER_TOO_SMALL, "", "capacity of 3 for 6 bytes"},
        {"TWE=", 3, VELNOR_ERR_SUCCESS, "Ma", "padding ends the input"},
        {"TWE=garbage!", 3, VELNOR_ERR_SUCCESS, "Ma", "nothing after the first = is read"},
        {"TQ", 3, VELNOR_ERR_SUCCESS, "M", "partial group of two"},
        {"TWE", 3, VELNOR_ERR_SUCCESS, "Ma", "partial group of three"},
        {"TWFuT", 8, VELNOR_ERR_SUCCESS, "Man", "single leftover gives nothing"},
        {"", 0, VELNOR_ERR_SUCCESS, "", "empty text"},
    };
    for (const auto &c : cases) {
        uint8_t out[16];
        size_t size = c.capacity;
        EXPECT_EQ(velnor_base64_decode(c.text.data(), c.text.size(), out, &size), c.err) << c.why;
        if (c.err == VELNOR_ERR_SUCCESS) EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), c.out) << c.why;
    }
}

TEST(Base64, SixteenByteNonce) {
    const char *text = "AAECAwQFBgcICQoLDA0ODw==";
    // Five full groups give 15 bytes and the sixth, Dw==, gives one more, hence 16.
    ASSERT_EQ(strlen(text), 24u);
    uint8_t out[16];
    size_t size = sizeof(out);
    ASSERT_EQ(velnor_base64_decode(text, 24, out, &size), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(size, 16u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], i);
}
