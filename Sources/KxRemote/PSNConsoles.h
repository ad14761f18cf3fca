// The signed-in account's consoles, as the account service lists them.
#pragma once

#include <string>
#include <vector>

#include "KxRemote/PSNConsole.h"

namespace kx {

namespace PSNConsoles {
// Blocks for the account service's request (never on the main thread): the account's PS5
// consoles in the service's order, at most 8. Throws RemoteError.
std::vector<PSNConsole> list(const std::string &token);
}  // namespace PSNConsoles

}  // namespace kx
