// The control handler on any request: one reply, an object with a boolean "ok" that can be
// written as JSON, and a failure reply holds "ok" and "error" alone (but a change that could
// not be stored, which keeps its command's members). One model serves every
// input; its outside services are stubs that touch no network, and no session ever runs, so
// nothing writes outside its temporary folder.
#include <stdlib.h>

#include <QCoreApplication>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "KxCore/BoundedJson.h"
#include "Lumra/AppModel.h"

namespace {

lumra::AppModel *model = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static char dirTemplate[] = "/tmp/kx-fuzz-control-XXXXXX";
    if (!mkdtemp(dirTemplate)) abort();
    const std::string dir = dirTemplate;
    // libFuzzer ends a run that reached its time or run limit with exit(): the folder goes then.
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dirTemplate, ignored);
    });
    setenv("XDG_DATA_HOME", dir.c_str(), 1);  // default capture folder
    static int argc = 1;
    static char arg0[] = "fuzz_player_control";
    static char *argv[] = {arg0, nullptr};
    new QCoreApplication(argc, argv);
    lumra::AppModel::Services s;
    s.settingsPath = dir + "/settings.json";
    s.socketPath = dir + "/control.sock";
    s.inputAdapters = false;
    s.discover = [](const std::optional<std::string> &, int64_t) { return std::vector<kx::ConsoleHost>{}; };
    s.wake = [](const kx::RegisteredConsole &) {};
    s.loadCredentials = [] { return kx::StoredCredentials{}; };
    s.storeCredentials = [](const kx::StoredCredentials &) {};
    s.listConsoles = [](const std::string &) -> std::vector<kx::PSNConsole> { return {}; };
    s.freshTokens = [](const kx::PSNTokens &t) { return t; };
    model = new lumra::AppModel(std::move(s));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int64_t client = 1 + data[0] % 4;
    // As the server parses a line: with its bound on nesting.
    const auto request =
        kx::parseJson(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1)).value;
    if (request.is_discarded()) return 0;
    const nlohmann::json reply = model->handle(request, client);
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) abort();
    if (reply["ok"] == false && (!reply.contains("error") || !reply["error"].is_string())) abort();
    // A refusal holds "ok" and "error" alone; a change that could not be stored keeps its members.
    const bool unstored = reply["ok"] == false && reply["error"].get<std::string>().rfind("the change holds", 0) == 0;
    if (reply["ok"] == false && !unstored && reply.size() != 2) abort();
    (void)reply.dump();  // throws on anything that cannot be written
    QCoreApplication::processEvents();
    return 0;
}
