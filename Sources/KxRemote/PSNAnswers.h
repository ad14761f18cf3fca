// The pure parts of sign-in: reading the redirect address, the token endpoint's answer and the
// account-id answer, and the form encoding of request bodies. No I/O; any thread. These take
// outside input and are what the fuzz targets drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KxRemote/PSNTokens.h"

namespace kx::PSNAnswers {

// The redirect's "code" (percent-escapes undone, non-empty) and its "state" when it has one.
struct Redirect {
    std::string code;
    std::optional<std::string> state;
};
// White space and line breaks around the text are ignored; any host is accepted. No value when
// the text is no address or has no usable "code" item.
std::optional<Redirect> parseRedirect(std::string_view text);

// The token endpoint's answer: no value for 400 and 401 (the grant is refused); tokens for a 200
// with both tokens as strings, expiring `now` + "expires_in" (3600 s when missing or not a
// number). Anything else throws RemoteError with the did-not-answer text and the status.
std::optional<PSNTokens> parseTokenAnswer(long status, std::string_view body, Instant now);

// The account id from the lookup's answer (Base64 of the 64-bit id, least significant byte
// first); no value when "user_id" is not a decimal unsigned 64-bit number in a string.
std::optional<std::string> parseAccountID(std::string_view body);

// application/x-www-form-urlencoded for one value: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string formEncode(std::string_view value);
// One path component: the same set of bytes kept.
inline std::string pathEncode(std::string_view value) { return formEncode(value); }
// Undoes %XX; no value for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace kx::PSNAnswers
