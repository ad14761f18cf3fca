// JSON from outside with a bound on its nesting: the shared parse every nlohmann site uses, and
// the engine's own parser (json-c), whose tokener refuses more than 32 levels by default.
#include <gtest/gtest.h>

#include <string>

#include "KxCore/BoundedJson.h"
#include "files_support.h"
#include "velnor/constants.h"

namespace {

using kxtest::nested;

TEST(BoundedJson, ParsesUpToTheLimitAndRefusesDeeper) {
    struct Case {
        std::string text;
        bool parses;
        bool tooDeep;
        const char *why;
    };
    const Case cases[] = {
        {nested(128), true, false, "128 levels: the limit itself"},
        {nested(129), false, true, "one level past it"},
        {"{\"a\":" + nested(127) + "}", true, false, "an object counts as a level"},
        {"{\"a\":" + nested(128) + "}", false, true, "an object and 128 arrays"},
        {"[\"" + std::string(1000, '[') + "\"]", true, false, "brackets inside a string do not count"},
        {"[\"\\\"" + std::string(200, '[') + "\"]", true, false, "nor after an escaped quote"},
        {"[\"\\\\\"," + nested(128) + "]", false, true, "an escaped backslash ends before the quote"},
        {std::string(100000, '[') + std::string(100000, ']'), false, true, "100,000 levels: refused unread"},
        {"]]]]" + nested(10), false, false, "closing brackets first: no JSON, never negative depth"},
        {"{\"a\":", false, false, "cut off"},
        {"", false, false, "empty"},
        {"7", true, false, "a scalar"},
    };
    for (const Case &c : cases) {
        const kx::ParsedJson parsed = kx::parseJson(c.text);
        EXPECT_EQ(parsed.ok(), c.parses) << c.why;
        EXPECT_EQ(parsed.tooDeep, c.tooDeep) << c.why;
        if (c.tooDeep) EXPECT_EQ(kx::jsonProblem(parsed), "nests deeper than 128 levels") << c.why;
        else if (!c.parses) EXPECT_EQ(kx::jsonProblem(parsed), "is not valid JSON") << c.why;
        // What parses is within the limit, so copying and writing it cannot exhaust the stack.
        if (parsed.ok()) EXPECT_LE(kx::jsonDepth(parsed.value), kx::kMaxJsonNesting) << c.why;
    }
}

TEST(BoundedJson, DepthOfValuesCountedWithoutRecursion) {
    struct Case {
        nlohmann::json value;
        int limit;
        int depth;
        const char *why;
    };
    nlohmann::json deep = nlohmann::json::array();
    // Built from the inside out with moves: nothing here copies or writes the deep value.
    for (int i = 0; i < 100000; i++) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const Case cases[] = {
        {5, 128, 0, "a number"},
        {nlohmann::json::array(), 128, 1, "an empty array"},
        {{{"a", {1, {2, {3}}}}}, 128, 4, "an object holding arrays"},
        {nlohmann::json::parse(nested(128)), 128, 128, "the limit"},
        {nlohmann::json::parse(nested(200)), 128, 129, "past it, the count stops"},
    };
    for (const Case &c : cases) EXPECT_EQ(kx::jsonDepth(c.value, c.limit), c.depth) << c.why;
    EXPECT_EQ(kx::jsonDepth(deep), kx::kMaxJsonNesting + 1) << "100,001 levels";
}

// The engine's constants file goes through json-c with the tokener's default depth: 32 levels
// load (the values then are missing), 33 are refused with the tokener's own words, and a file
// nested 100,000 deep is refused the same way instead of exhausting the stack.
TEST(BoundedJson, EngineConstantsParserStopsAt32Levels) {
    struct Case {
        std::string text;
        const char *error;  // "" when the file loads
        const char *why;
    };
    const Case cases[] = {
        {"{\"a\":" + nested(31) + "}", "", "32 levels"},
        {"{\"a\":" + nested(32) + "}", "nesting too deep", "33 levels"},
        {"{\"a\":" + nested(100000) + "}", "nesting too deep", "100,001 levels"},
    };
    char dir[] = "/tmp/kx-json-depth-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/constants.json";
    for (const Case &c : cases) {
        kxtest::writeAll(file, c.text);
        velnor_constants_set_path(file);
        std::string error;
        velnor_constants_load(&error);
        if (*c.error) EXPECT_NE(error.find(c.error), std::string::npos) << c.why << ": " << error;
        else EXPECT_EQ(error, "") << c.why;
    }
    velnor_constants_set_path("");
    std::filesystem::remove_all(dir);
}

}  // namespace
