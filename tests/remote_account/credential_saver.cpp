// The crash test's saver: connects to the secret store, says so on fd 3, then saves two
// records in turn until it is killed (or a bound is reached).
#include <unistd.h>

#include <chrono>

#include "credentials_helpers.h"

int main() {
    constexpr int kReadyFd = 3;
    constexpr int kIterations = 100000;
    constexpr auto kLimit = std::chrono::seconds(30);
    kx::CredentialStore::load();
    const char ready = 'r';
    if (write(kReadyFd, &ready, 1) != 1) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kIterations && std::chrono::steady_clock::now() - start < kLimit; i++)
        kx::CredentialStore::save(kxtest::crashRecord(i % 2 == 0));
    return 0;
}
