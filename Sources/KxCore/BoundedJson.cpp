/*
 * Refuses JSON text that nests too deeply by scanning its brackets before the parser sees a byte.
 * parseJson runs that scan, parses only text that passes, and leaves the outcome in a ParsedJson
 * that jsonProblem puts into words; jsonDepth measures a value already built.
 */
#include "KxCore/BoundedJson.h"

#include <string>
#include <utility>
#include <vector>

namespace kx {

bool jsonNestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            // The byte after a backslash is passed over unread, so an escaped quote does not end
            // the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            // Unbalanced text is no JSON; the parser refuses it at this byte.
            if (depth > 0) depth--;
            break;
        default: break;
        }
    }
    return true;
}

int jsonDepth(const nlohmann::json &value, int limit) {
    std::vector<std::pair<const nlohmann::json *, int>> stack{{&value, value.is_structured() ? 1 : 0}};
    int deepest = 0;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > deepest) deepest = depth;
        if (deepest > limit) return limit + 1;
        if (!node->is_structured()) continue;
        // Scalars are never pushed: [[1],2] pushes only [1], at depth 2, and returns 2.
        for (const auto &child : *node)
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}

ParsedJson parseJson(std::string_view text, int limit) {
    ParsedJson out;
    if (!jsonNestingWithin(text, limit)) {
        out.tooDeep = true;
        return out;
    }
    out.value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return out;
}

std::string jsonProblem(const ParsedJson &parsed, int limit) {
    // A text refused for its depth holds a discarded value too, so tooDeep is tested first.
    if (parsed.tooDeep) return "nests deeper than " + std::to_string(limit) + " levels";
    return parsed.ok() ? "" : "is not valid JSON";
}

}  // namespace kx
