// Text helpers of the console link: bytes from the console or the engine become UTF-8 text
// here, and a typed pairing code becomes its digits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kx {

// The bytes up to the first NUL (all of them when there is none), as UTF-8 with every
// invalid sequence (a character cut at the end, say) replaced by U+FFFD. Any thread.
std::string textFromBytes(const char *bytes, size_t size);

// The ASCII digits of a typed code, with separators (spaces, dashes, anything that is not a
// number) dropped; absent when it holds a digit or number of another script, which would
// otherwise pass for a digit and be read wrongly. Any thread.
std::optional<std::string> asciiDigits(std::string_view typed);

}  // namespace kx
