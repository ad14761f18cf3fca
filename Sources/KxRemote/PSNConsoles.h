// The signed-in account's consoles, as the account service lists them.
#pragma once

#include <string>
#include <vector>

#include "KxRemote/PSNConsole.h"
#include "KxRemote/PSNRequest.h"

namespace kx {

namespace PSNConsoles {
// Blocks for the account service's request (never on the main thread): the account's PS5
// consoles in the service's order, at most 8. Throws RemoteError, and RequestCanceled when
// `stop` ended the request.
std::vector<PSNConsole> list(const std::string &token, const StopCheck &stop = {});
}  // namespace PSNConsoles

}  // namespace kx
