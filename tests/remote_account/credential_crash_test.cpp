// Crash safety: a process saves two records in turn and is killed at random moments; each
// load afterwards finds the old record or the new one, never a torn or empty file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "credentials_helpers.h"
#include "secret_rig.h"

namespace {

constexpr int kKills = 200;
constexpr int kReadyFd = 3;  // the saver writes one byte here once it is connected

kx::StoredCredentials recordA() { return kxtest::crashRecord(false); }
kx::StoredCredentials recordB() { return kxtest::crashRecord(true); }

// The file's part of a record, without the tokens.
kx::StoredCredentials filePart(kx::StoredCredentials r) {
    r.psn.reset();
    return r;
}

TEST(CredentialCrash, KillDuringSaveLeavesOldOrNewRecord) {
    kxtest::TempHome home;
    kxtest::SecretRig rig(home);
    ASSERT_TRUE(rig.ok()) << "the Secret Service rig did not start";
    // Kills spread over about two saves, as long as a save takes on this machine now.
    constexpr int kCalibrationSaves = 6;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalibrationSaves; i++) kx::CredentialStore::save(i % 2 ? recordB() : recordA());
    kx::CredentialStore::save(recordA());
    const auto saveUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) /
                        (kCalibrationSaves + 1);

    const unsigned seed = 20;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, int(saveUs.count() * 5 / 2));
    const std::string saver = KX_BINARY_DIR "/bin/kx_credential_saver";
    const char *argv[] = {saver.c_str(), nullptr};
    int sawA = 0, sawB = 0;
    for (int kill_ = 0; kill_ < kKills; kill_++) {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        char byte = 0;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        ASSERT_TRUE(started) << "the saver did not start";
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
    std::printf("kills %d over %lld us saves: record A %d times, record B %d times\n", kKills,
                static_cast<long long>(saveUs.count()), sawA, sawB);
    EXPECT_GT(sawB, 0) << "the saver never got a save done";
}

}  // namespace
