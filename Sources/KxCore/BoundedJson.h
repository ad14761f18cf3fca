// JSON from outside the process (files, the network, the command line) parsed with a bound on
// its nesting. The parser itself keeps its own stack on the heap, but copying, comparing and
// writing a value recurse once per level: a document nested 100,000 levels deep parses fine and
// then overflows the thread's stack the first time it is copied. Every parse of such text goes
// through here. Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace kx {

// The deepest nesting of arrays and objects accepted anywhere (the control channel's too).
inline constexpr int kMaxJsonNesting = 128;

// True when no array or object in `text` opens deeper than `limit` levels (brackets inside
// strings do not count). Reads the text once, allocates nothing.
bool jsonNestingWithin(std::string_view text, int limit = kMaxJsonNesting);

// The depth of a parsed value, counted without recursion: 0 for a scalar, 1 for [] or {}.
// Stops counting once past `limit` (returns limit + 1).
int jsonDepth(const nlohmann::json &value, int limit = kMaxJsonNesting);

struct ParsedJson {
    nlohmann::json value = nlohmann::json(nlohmann::json::value_t::discarded);
    bool tooDeep = false;  // refused for its nesting alone, before any parse
    bool ok() const { return !value.is_discarded(); }
};

// The text as JSON; a discarded value for invalid JSON and for text nested deeper than `limit`.
// Never throws.
ParsedJson parseJson(std::string_view text, int limit = kMaxJsonNesting);

// What is wrong with a text that parseJson refused, as words after the text's name:
// "nests deeper than 128 levels" or "is not valid JSON".
std::string jsonProblem(const ParsedJson &parsed, int limit = kMaxJsonNesting);

}  // namespace kx
