// Sign-in and the credential store from many threads at once, for ThreadSanitizer: pending
// sign-in pages, redirect parsing, and saves and loads serialised by the store's lock. The
// secret store here is the in-memory one: the locking under test is the credential store's own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "KxRemote/PSNAccount.h"
#include "KxRemote/PSNAnswers.h"
#include "credentials_helpers.h"
#include "secret_rig.h"
#include "velnor/constants.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 40;

TEST(AccountStress, ManyThreadsSignInPagesAndCredentials) {
    kxtest::TempHome home;
    kxtest::LogCapture log;
    kx::CredentialStore::useSecretStore(kx::makeMemorySecretStore());
    auto json = nlohmann::json::parse(velnor_constants_generate_json(3));
    json["psn_client_id"] = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
    json["psn_auth_host"] = "auth.example";
    json["psn_redirect_host"] = "remoteplay.example";
    const std::string constants = (home.root() / "constants.json").string();
    std::ofstream(constants) << json.dump();
    velnor_constants_set_path(constants);

    std::atomic<int> undecodable{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &undecodable] {
            for (int i = 0; i < kRounds; i++) {
                const std::string url = kx::PSNAccount::loginURL();
                const auto redirect = kx::PSNAnswers::parseRedirect(url + "&code=c" + std::to_string(i));
                if (!redirect) undecodable++;
                kx::CredentialStore::save(kxtest::sampleRecord(uint8_t(t * kRounds + i)));
                const auto loaded = kx::CredentialStore::load();
                if (!loaded.isSignedIn()) undecodable++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(undecodable.load(), 0);
    EXPECT_TRUE(kx::CredentialStore::load().isSignedIn());
}

}  // namespace
