// Crash safety: a process saves two records in turn and is killed at random moments; each
// load afterwards finds the old record or the new one, never a torn or empty file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "credentials_helpers.h"
#include "secret_rig.h"

namespace {

constexpr int kKills = 200;
constexpr int kSaverIterations = 100000;
constexpr auto kSaverLimit = std::chrono::seconds(30);
constexpr const char *kSaverEnv = "KX_CREDENTIAL_SAVER";

kx::StoredCredentials recordA() { return kxtest::sampleRecord(10); }
kx::StoredCredentials recordB() {
    auto r = kxtest::sampleRecord(11);
    r.consoleDUID.reset();
    return r;
}

// The file's part of a record, without the tokens.
kx::StoredCredentials filePart(kx::StoredCredentials r) {
    r.psn.reset();
    return r;
}

// Runs only inside the child that the crash test starts.
TEST(CredentialCrash, DISABLED_SaverChild) {
    if (!getenv(kSaverEnv)) GTEST_SKIP();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSaverIterations && std::chrono::steady_clock::now() - start < kSaverLimit; i++)
        kx::CredentialStore::save(i % 2 ? recordA() : recordB());
}

TEST(CredentialCrash, KillDuringSaveLeavesOldOrNewRecord) {
    kxtest::TempHome home;
    kxtest::SecretRig rig(home);
    ASSERT_TRUE(rig.ok()) << "the Secret Service rig did not start";
    kx::CredentialStore::save(recordA());

    const unsigned seed = 20;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(2000, 60000);
    setenv(kSaverEnv, "1", 1);
    const char *argv[] = {"/proc/self/exe", "--gtest_filter=CredentialCrash.DISABLED_SaverChild",
                          "--gtest_also_run_disabled_tests", nullptr};
    int sawA = 0, sawB = 0;
    for (int kill_ = 0; kill_ < kKills; kill_++) {
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        const auto loaded = kx::CredentialStore::load();
        const bool fileA = filePart(loaded) == filePart(recordA());
        const bool fileB = filePart(loaded) == filePart(recordB());
        ASSERT_TRUE(fileA || fileB) << "kill " << kill_ << " (seed " << seed << ") left another file: "
                                    << kxtest::readText(kx::CredentialStore::path());
        // The tokens live in the store, written just before the file: each is old or new.
        ASSERT_TRUE(loaded.psn == recordA().psn || loaded.psn == recordB().psn) << "kill " << kill_;
        sawA += fileA;
        sawB += fileB;
    }
    unsetenv(kSaverEnv);
    std::printf("kills %d: record A %d times, record B %d times\n", kKills, sawA, sawB);
    EXPECT_GT(sawB, 0) << "the saver never got a save done";
}

}  // namespace
