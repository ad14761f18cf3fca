// RegisteredConsole's JSON form and the strict Base64 it uses.
#include <gtest/gtest.h>

#include "KxRemote/RegisteredConsole.h"

using kx::RegisteredConsole;

namespace {

// A console with every field filled, so that a field lost or swapped on the way through JSON makes
// the comparison fail.
RegisteredConsole sample()
{
    RegisteredConsole c;
    c.nickname = "PS5-123";
    c.address = "192.0.2.7";
    c.isPS5 = true;
    const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    c.mac = RegisteredConsole::macText(mac);
    for (uint8_t i = 0; i < 16; i++) {
        // The index wraps after six letters, which gives the sixteen characters
        // "abcdefabcdefabcd".
        c.registKey.push_back(uint8_t('a' + i % 6));
        // The bytes run from 0xF0 to 0xFF and are not valid UTF-8. The JSON library throws when it
        // dumps such text, so this field only survives if it is encoded first.
        c.morning.push_back(uint8_t(0xF0 + i));
    }
    return c;
}

}  // namespace

TEST(RegisteredConsole, MacTextIsLowercaseColonSeparated)
{
    // The bytes 0x0A and 0x1B also show that a leading zero is kept and that letters come out in
    // lower case.
    EXPECT_EQ(sample().mac, "0a:1b:2c:3d:4e:5f");
}

TEST(RegisteredConsole, RoundTripsThroughJSON)
{
    const RegisteredConsole c = sample();
    const auto j = c.toJSON();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // The order is part of the check. A plain nlohmann::json object would list its keys
    // alphabetically, starting with "address", so toJSON() has to return the kind that keeps
    // insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"nickname", "address", "isPS5", "mac", "registKey", "morning"}));
    EXPECT_EQ(j["registKey"], kx::base64Encode(c.registKey));
    // The reparsed object has its keys sorted, so reading must go by name and not by position. The
    // next line reads the object without the detour through text.
    EXPECT_EQ(RegisteredConsole::fromJSON(nlohmann::json::parse(j.dump())), c);
    EXPECT_EQ(RegisteredConsole::fromJSON(j), c);
}

TEST(RegisteredConsole, RefusesIncompleteOrMistypedJSON)
{
    // Each case below changes one key in a copy of this accepted object, so only that change can
    // cause the throw.
    const auto good = nlohmann::json::parse(sample().toJSON().dump());
    for (const char *key : {"nickname", "address", "isPS5", "mac", "registKey", "morning"}) {
        auto j = good;
        j.erase(key);
        EXPECT_THROW(RegisteredConsole::fromJSON(j), RegisteredConsole::DecodeError) << key;
    }
    struct Case {
        const char *key;
        nlohmann::json value;
    };
    // The bad texts are near misses: "YWJjZA==" would be "abcd", and "YW=jZA==" has a valid length
    // of eight, so a check of the length alone would let it through.
    const Case cases[] = {
        {"isPS5", "true"},               // text, not a Boolean
        {"nickname", 5},                 // number, not text
        {"registKey", "YWJj\nZGVm"},     // a line break is not Base64
        {"morning", "YWJjZA"},           // missing padding
        {"morning", "YW=jZA=="},         // padding inside
    };
    for (const Case &c : cases) {
        auto j = good;
        j[c.key] = c.value;
        EXPECT_THROW(RegisteredConsole::fromJSON(j), RegisteredConsole::DecodeError) << c.key << " " << c.value;
    }
    // A document that is no object at all must give the same DecodeError, not an exception of the
    // JSON library.
    EXPECT_THROW(RegisteredConsole::fromJSON(nlohmann::json::array()), RegisteredConsole::DecodeError);
}

TEST(RegisteredConsole, Base64MatchesTheStandardForm)
{
    struct Case {
        std::string plain, encoded;
    };
    // RFC 4648's test vectors.
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(kx::base64Encode(bytes), c.encoded);
        auto back = kx::base64DecodeStrict(c.encoded);
        // The result is an optional, so the empty text has to give a present but empty vector. An
        // absent one means refused input.
        ASSERT_TRUE(back) << c.encoded;
        EXPECT_EQ(*back, bytes);
    }
    // In order: too little padding, too much, a single character that holds only six bits, a
    // trailing space, the URL alphabet's dash, and padding in front.
    for (const char *bad : {"Zg=", "Zg===", "Z===", "Zm9v ", "Zm9-", "=Zm9"})
        EXPECT_FALSE(kx::base64DecodeStrict(bad)) << bad;
}
