// The settings file under concurrent use, as ThreadSanitizer sees it: threads of one Settings
// storing keys (the GUI thread, the reporter and a control command may), a second Settings on
// the same file writing its own (a second player), and starts reading it all along, each of
// which removes the temporaries nobody holds. A reader never finds a file it cannot use, every
// write succeeds, and no temporary is left at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Lumra/Settings.h"
#include "files_support.h"

namespace {

TEST(FilesStress, WritersAndStartsOnOneSettingsFile) {
    constexpr int kWriters = 4;
    constexpr int kWrites = 150;
    char pattern[] = "/tmp/kx-files-stress-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/Lumra/settings.json";

    lumra::Settings first(path), second(path);
    std::atomic<int> failedWrites{0}, unusableReads{0}, writersLeft{kWriters + 1};
    std::atomic<int> failureCalls{0};
    first.setOnSaveFailure([&](const std::string &) { failureCalls++; });
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; i++)
                if (!first.set("k" + std::to_string(w), i)) failedWrites++;
            writersLeft--;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kWrites; i++)
            if (!second.set("other", i)) failedWrites++;
        writersLeft--;
    });
    threads.emplace_back([&] {
        while (writersLeft.load() > 0) {
            lumra::Settings start(path);
            if (!start.loadNotes().empty()) unusableReads++;
            (void)first.number("k0");  // reads meet the writers' lock
        }
    });
    for (auto &t : threads) t.join();

    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(failureCalls.load(), 0);
    EXPECT_EQ(unusableReads.load(), 0) << "a start found a torn or missing file";
    EXPECT_TRUE(kxtest::namesStartingWith(dir + "/Lumra", "settings.json.").empty());
    lumra::Settings last(path);
    EXPECT_TRUE(last.loadNotes().empty());
    // Each Settings writes all it holds: the last write of either decides the file.
    EXPECT_TRUE(last.number("other").has_value() || last.number("k0").has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
