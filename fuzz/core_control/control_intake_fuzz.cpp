// The server's intake of client bytes: line framing, the JSON parse and the reply encoding.
// The first byte picks how the rest is cut into reads; the stub handler echoes each request so
// that whatever the client sent is encoded again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KxCore/ControlServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = size_t(data[0] % 64) + 1;
    data++;
    size--;
    kx::ControlConnection conn(
        [](const nlohmann::json &req, int64_t client) {
            return nlohmann::json{{"ok", true}, {"echo", req}, {"client", client}};
        },
        7);
    size_t lines = 0;
    const kx::ControlConnection::Writer write = [&](std::string_view line) {
        // Every reply is one line of valid JSON holding an object.
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) abort();
        auto j = nlohmann::json::parse(line.substr(0, line.size() - 1), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("ok")) abort();
        lines++;
        return true;
    };
    for (size_t off = 0; off < size; off += chunk) {
        const size_t n = std::min(chunk, size - off);
        if (!conn.feed(reinterpret_cast<const char *>(data) + off, n, write)) break;
        if (conn.pendingBytes() > kx::ControlConnection::maxLineBytes) abort();
    }
    return 0;
}
