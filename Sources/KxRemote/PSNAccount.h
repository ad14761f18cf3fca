// PlayStation Network sign-in: the sign-in page's address, the code from its redirect traded
// for tokens, the account id, and fresh tokens before they run out. Every call blocks for at
// most one or two HTTPS requests of up to 60 s each (less when a stop check ends one), holds no
// lock while it waits and is safe on any thread; callers keep them off the GUI thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KxRemote/PSNRequest.h"
#include "KxRemote/PSNTokens.h"
#include "KxRemote/RemoteError.h"

namespace kx {

// The account service refused to refresh the tokens: the user must sign in again.
struct SignInExpired : std::exception {
    const char *what() const noexcept override { return "the account service refused to refresh the sign-in"; }
};

// The request never got an HTTP answer (no network, time-out, TLS failure): libcurl's code and
// its text, which the caller shows. The text names no address path, token or secret.
class TransportError : public std::runtime_error {
public:
    TransportError(int curlCode, const std::string &text) : std::runtime_error(text), curlCode_(curlCode) {}
    int curlCode() const { return curlCode_; }

private:
    int curlCode_;
};

namespace PSNAccount {

// Client id, client secret and the hosts come from the protocol-constants file; a missing value
// throws RemoteError naming the file and the value, from each call below that needs it.

// A new sign-in page address on every call, with a fresh state and PKCE challenge.
std::string loginURL();
// A navigation whose address begins with this carries the sign-in code.
std::string redirectPrefix();
// The token endpoint, built once on first use.
std::string tokenURL();

struct SignIn {
    std::string accountID;  // Base64 of the 8-byte account id
    PSNTokens tokens;
};
// Trades the code in the redirect address (pasted or captured) for tokens and the account id.
// Throws RemoteError or TransportError.
SignIn signIn(std::string_view redirectAddress);

// The same tokens while more than 60 s are left, else newly issued ones (whose refresh token
// replaces the old; storing them is the caller's task). Refreshes run one at a time in the
// process: a call whose refresh token is being traded waits for that trade and returns its
// tokens, and one whose refresh token was already traded returns what it brought, so a token is
// never spent twice. Throws SignInExpired, RemoteError or TransportError, and RequestCanceled
// when `stop` ended the refresh or the wait for one. The overload with `now` is the clock seam
// for tests.
PSNTokens fresh(const PSNTokens &tokens, const StopCheck &stop = {});
PSNTokens fresh(const PSNTokens &tokens, Instant now, const StopCheck &stop = {});

// Posts one grant to the token endpoint; no tokens when the service refuses it (400, 401).
// `grant` is the grant part of the body, its values already form-encoded.
std::optional<PSNTokens> requestTokens(const std::string &grant, const StopCheck &stop = {});

}  // namespace PSNAccount
}  // namespace kx
