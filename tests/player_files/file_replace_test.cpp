// Writing the player's own files: through links to their targets, an exclusive temporary beside
// the target renamed over it, every failure said with the step and the reason and the old file
// kept; temporaries of a writer that died removed later, those of a live writer left alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>

#include "files_support.h"
#include "velnor/file.h"

namespace fs = std::filesystem;
using kxtest::readAll;
using kxtest::writeAll;

namespace {

// A scratch folder under /tmp with a unique name, made on construction and removed with its
// contents on destruction. The tests that loop over cases make a new one per case, so links, modes
// and leftovers of one case cannot reach the next.
class Scratch {
public:
    Scratch() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kx-file-replace-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~Scratch() {
        // The error_code overloads keep this destructor from throwing. The iterator enters a
        // folder when it advances, after the loop body has run for it, so the chmod comes in time
        // for the folder to be read and emptied.
        std::error_code ec;
        // Folders a case made unwritable are opened up again first.
        for (const auto &e : fs::recursive_directory_iterator(root_, ec))
            if (e.is_directory(ec)) chmod(e.path().c_str(), 0700);
        fs::remove_all(root_, ec);
    }
    // The argument must not begin with a slash: joining an absolute path would drop root_ and lead
    // out of the scratch folder.
    std::string at(const std::string &relative) const { return (root_ / relative).string(); }

private:
    fs::path root_;
};

// Every name in the folders that is neither of `keep`.
std::vector<std::string> strays(const std::vector<std::string> &dirs, const std::vector<std::string> &keep) {
    std::vector<std::string> out;
    for (const auto &dir : dirs) {
        std::error_code ec;
        // A folder that cannot be opened gives an empty range through ec and so adds no strays.
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            const std::string p = e.path().string();
            bool kept = false;
            // The comparison is by exact text, so `keep` needs paths spelled as the folder given
            // in `dirs`, a slash and the name.
            for (const auto &k : keep) kept = kept || p == k;
            if (!kept && !e.is_directory(ec)) out.push_back(p);
        }
    }
    return out;
}

// Each case prepares the path in its own way, then the same write and the same checks run on all
// of them. What differs is where the bytes must land: at the path itself or at the end of its
// links.
TEST(FileReplace, WritesThroughLinksBesideTheTarget) {
    struct Case {
        const char *why;
        // Makes the path (and what it leads to) under the scratch folder; returns the target.
        std::function<std::string(const Scratch &, const std::string &path)> make;
    };
    const Case cases[] = {
        {"a new file", [](const Scratch &, const std::string &p) { return p; }},
        {"an old file of mode 0644",
         [](const Scratch &, const std::string &p) {
             writeAll(p, "old", 0644);
             return p;
         }},
        {"an absolute link",
         [](const Scratch &s, const std::string &p) {
             writeAll(s.at("dotfiles/lumra.json"), "old", 0644);
             fs::create_symlink(s.at("dotfiles/lumra.json"), p);
             return s.at("dotfiles/lumra.json");
         }},
        {"a relative link",
         [](const Scratch &s, const std::string &p) {
             writeAll(s.at("dotfiles/lumra.json"), "old");
             // A relative link resolves from the folder that holds it: from config/Lumra, two
             // steps up reach the scratch root, then dotfiles.
             fs::create_symlink("../../dotfiles/lumra.json", p);
             return s.at("dotfiles/lumra.json");
         }},
        {"a link to a link",
         [](const Scratch &s, const std::string &p) {
             writeAll(s.at("dotfiles/real.json"), "old");
             // The middle link is relative to dotfiles, so the chain runs settings.json,
             // lumra.json, real.json and mixes both kinds of link.
             fs::create_symlink("real.json", s.at("dotfiles/lumra.json"));
             fs::create_symlink(s.at("dotfiles/lumra.json"), p);
             return s.at("dotfiles/real.json");
         }},
        {"a link to a file not made yet",
         [](const Scratch &s, const std::string &p) {
             // The link dangles until the write, which has to create the file at its far end and
             // not put a plain file in place of the link.
             fs::create_symlink(s.at("dotfiles/new.json"), p);
             return s.at("dotfiles/new.json");
         }},
    };
    for (const Case &c : cases) {
        Scratch s;
        fs::create_directories(s.at("config/Lumra"));
        fs::create_directories(s.at("dotfiles"));
        const std::string path = s.at("config/Lumra/settings.json");
        const std::string target = c.make(s, path);
        // Noted before the write, since a rename over the path itself would turn the link into a
        // plain file and reading the content back would not show it.
        const bool link = fs::is_symlink(path);
        const VelnorFileWriteResult r = velnor_file_replace(path, "{\"new\":1}\n");
        ASSERT_TRUE(r.ok()) << c.why << ": " << r.problem;
        // The two may spell one file differently, for instance with "../.." from a relative link,
        // so both are reduced to canonical form first.
        EXPECT_EQ(fs::weakly_canonical(r.target), fs::weakly_canonical(target)) << c.why << ": " << r.target;
        EXPECT_EQ(readAll(path), "{\"new\":1}\n") << c.why;
        EXPECT_EQ(readAll(target), "{\"new\":1}\n") << c.why;
        EXPECT_EQ(fs::is_symlink(path), link) << c.why << ": a link stays a link";
        // Two cases start from an old file of mode 0644 and still end at 0600: the mode belongs to
        // the new file and is not taken over from the old one.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << c.why;
        // lumra.json is listed for the link to a link, where it is the middle link and neither
        // path nor target. Where it does not exist the entry matches nothing.
        std::vector<std::string> keep{path, target, s.at("dotfiles/lumra.json")};
        EXPECT_EQ(strays({s.at("config/Lumra"), s.at("dotfiles")}, keep), std::vector<std::string>{})
            << c.why << ": no temporary is left";
    }
}

TEST(FileReplace, FailuresAreSaidAndKeepTheOldFile) {
    struct Case {
        const char *why;
        std::function<void(const Scratch &, const std::string &path)> make;
        int error;
        const char *words;  // in the problem text
    };
    const Case cases[] = {
        {"links in a loop",
         [](const Scratch &s, const std::string &p) {
             // The path leads to b and b back to the path, so following them ends in ELOOP.
             // Neither is_regular_file nor is_directory holds for it below, so the content checks
             // pass it by.
             fs::create_symlink(s.at("config/Lumra/b"), p);
             fs::create_symlink(p, s.at("config/Lumra/b"));
         },
         ELOOP, "cannot follow the link"},
        {"a link into a folder that does not exist",
         [](const Scratch &s, const std::string &p) { fs::create_symlink(s.at("gone/lumra.json"), p); }, ENOENT,
         "cannot create a file in"},
        {"a folder the user may not write",
         [](const Scratch &s, const std::string &p) {
             writeAll(p, "old");
             // Mode 0500 still lets the folder be listed and entered, but no name can be added, so
             // the step that fails is making the temporary.
             chmod(s.at("config/Lumra").c_str(), 0500);
         },
         EACCES, "cannot create a file in"},
        {"a folder where the file belongs",
         [](const Scratch &, const std::string &p) {
             // The folder is writable, so a temporary can be made beside the path; it is the
             // rename of a file onto a directory that gives EISDIR. The file inside shows that the
             // folder was not emptied.
             fs::create_directory(p);
             writeAll(p + "/keep", "old");
         },
         EISDIR, "cannot replace"},
    };
    for (const Case &c : cases) {
        Scratch s;
        fs::create_directories(s.at("config/Lumra"));
        const std::string path = s.at("config/Lumra/settings.json");
        c.make(s, path);
        VelnorFileWriteResult r;
        {
            // Root would write into the 0500 folder regardless of its mode. The block limits the
            // loss of capabilities to the call under test, so setup, checks and cleanup run as
            // before.
            kxtest::ModesApply modes;
            r = velnor_file_replace(path, "{\"new\":1}\n");
        }
        EXPECT_EQ(r.error, c.error) << c.why << ": " << r.problem;
        EXPECT_NE(r.problem.find(c.words), std::string::npos) << c.why << ": " << r.problem;
        EXPECT_NE(r.problem.find(strerror(c.error)), std::string::npos) << c.why << ": " << r.problem;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) EXPECT_EQ(readAll(path), "old") << c.why;
        if (fs::is_directory(path, ec)) EXPECT_EQ(readAll(path + "/keep"), "old") << c.why;
        chmod(s.at("config/Lumra").c_str(), 0700);
        // The trailing dot in the prefix leaves settings.json itself out of the count.
        EXPECT_EQ(kxtest::namesStartingWith(s.at("config/Lumra"), "settings.json.").size(), 0u)
            << c.why << ": no temporary is left";
    }
}

// A full and a read-only file system, each a small tmpfs in a mount namespace of a child of
// its own (nothing of it is seen outside that child). The child says what it saw in one line.
TEST(FileReplace, FullAndReadOnlyFileSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    struct Case {
        const char *why;
        bool readOnly;
        int error;
    };
    const Case cases[] = {
        {"full", false, ENOSPC},
        {"read-only", true, EROFS},
    };
    for (const Case &c : cases) {
        Scratch s;
        fs::create_directories(s.at("config"));
        const std::string dir = s.at("config");
        const std::string path = dir + "/settings.json";
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must end through _exit in `say`: returning from here would run the remaining
        // tests twice and let the child's copy of Scratch delete the folder under the parent.
        if (child == 0) {
            close(out[0]);
            auto say = [&](const std::string &line) {
                (void)!write(out[1], line.data(), line.size());
                _exit(0);
            };
            // The order matters: first the new namespace, then private propagation so the mount is
            // not passed back to the parent's namespace, then the tmpfs over the config folder.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
                say("no mount");
            // The old file has to be there before the file system is filled or remounted, as
            // neither would take it afterwards.
            writeAll(path, "old");
            if (c.readOnly) {
                if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) say("no remount");
            } else {
                const int fill = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
                const std::string block(4096, 'x');
                // Writes until one fails. With pages of 4096 bytes, 64k holds 16, the old file
                // takes one, and at most 15 blocks fit.
                while (write(fill, block.data(), block.size()) > 0) {
                }
                close(fill);
            }
            // 16384 bytes need four such pages, so the text cannot slip into a little space left
            // over.
            const VelnorFileWriteResult r = velnor_file_replace(path, std::string(16384, ' '));
            // Error, content, number of temporaries and problem text, split by bars. On Linux a
            // full disk gives a line starting "28|old|0|". The problem comes last because its text
            // is free.
            say(std::to_string(r.error) + "|" + readAll(path) + "|" +
                std::to_string(kxtest::namesStartingWith(dir, "settings.json.").size()) + "|" + r.problem);
        }
        // While the parent held this end open, the read loop below would wait forever for the end
        // of the pipe.
        close(out[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
        close(out[0]);
        waitpid(child, nullptr, 0);
        // Matches at position 0 only, so a child that said "no mount" or "no remount" fails here
        // with its words shown.
        EXPECT_EQ(said.rfind(std::to_string(c.error) + "|old|0|", 0), 0u)
            << c.why << ": the error, the old file, no temporary left; " << said;
        EXPECT_NE(said.find(strerror(c.error)), std::string::npos) << c.why << ": " << said;
    }
}

TEST(FileReplace, StaleTemporariesGoLiveOnesStay) {
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        bool removed;
    };
    int held = -1;  // a live writer's temporary, locked as the writer holds it
    // A temporary is the file's name, a dot and six letters or digits. Five, seven, a dash or a
    // longer word do not count, nor does another file's name. The last three have a fitting name
    // but are a FIFO, a folder and a link, not regular files.
    const Case cases[] = {
        {"settings.json.Ab12Cd", [](const std::string &p) { writeAll(p, "{\"cut"); }, true},
        {"settings.json.000000", [](const std::string &p) { writeAll(p, ""); }, true},
        {"settings.json.Zz99zZ",
         [&](const std::string &p) {
             writeAll(p, "{\"writing\":");
             // flock belongs to the open file, not to the process, so this lock also holds against
             // a descriptor the cleanup opens itself in the same process.
             held = open(p.c_str(), O_RDONLY | O_CLOEXEC);
             flock(held, LOCK_EX);
         },
         false},
        {"settings.json.unreadable-1700000000", [](const std::string &p) { writeAll(p, "user's"); }, false},
        {"settings.json.Ab12C", [](const std::string &p) { writeAll(p, "five"); }, false},
        {"settings.json.Ab12Cd7", [](const std::string &p) { writeAll(p, "seven"); }, false},
        {"settings.json.Ab-2Cd", [](const std::string &p) { writeAll(p, "dash"); }, false},
        {"other.json.Ab12Cd", [](const std::string &p) { writeAll(p, "other"); }, false},
        {"settings.json.FifoAA", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, false},
        {"settings.json.DirAAA", [](const std::string &p) { fs::create_directory(p); }, false},
        {"settings.json.LinkAA", [](const std::string &p) { fs::create_symlink("/dev/zero", p); }, false},
    };
    Scratch s;
    fs::create_directories(s.at("config"));
    for (const Case &c : cases) c.make(s.at("config/" + std::string(c.name)));
    writeAll(s.at("config/settings.json"), "{}");
    // The result counts the removed files: the cut-off one and the empty one.
    EXPECT_EQ(velnor_file_remove_stale(s.at("config/settings.json")), 2);
    for (const Case &c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(s.at("config/" + std::string(c.name)))), c.removed) << c.name;
    EXPECT_EQ(readAll(s.at("config/settings.json")), "{}");
    // Closing the descriptor drops the lock, as the end of a writer would, so the Zz99zZ file now
    // counts as stale.
    close(held);
    EXPECT_EQ(velnor_file_remove_stale(s.at("config/settings.json")), 1) << "once its writer let go";

    // Through a link: the temporaries beside its target, with the caller's prefix.
    fs::create_directories(s.at("dotfiles"));
    writeAll(s.at("dotfiles/creds.json"), "{}");
    fs::create_symlink(s.at("dotfiles/creds.json"), s.at("config/credentials.json"));
    writeAll(s.at("dotfiles/.credentials.json.Ab12Cd"), "{");
    writeAll(s.at("dotfiles/creds.json.Ab12Cd"), "{");
    // The search takes place in dotfiles, where the link leads, and the prefix given here is used
    // as it stands, though neither file in that folder's pair is named after the link itself.
    EXPECT_EQ(velnor_file_remove_stale(s.at("config/credentials.json"), ".credentials.json."), 1);
    EXPECT_FALSE(fs::exists(s.at("dotfiles/.credentials.json.Ab12Cd")));
    EXPECT_TRUE(fs::exists(s.at("dotfiles/creds.json.Ab12Cd"))) << "another prefix";
}

TEST(FileReplace, FoldersAreMadeOwnerOnlyOrSaidWhyNot) {
    Scratch s;
    std::string problem;
    ASSERT_TRUE(velnor_file_make_folders(s.at("a/b/c"), &problem)) << problem;
    EXPECT_EQ(fs::status(s.at("a/b/c")).permissions() & fs::perms::all, fs::perms::owner_all);
    // A folder that exists already is a success, so callers may ask before every write.
    EXPECT_TRUE(velnor_file_make_folders(s.at("a/b/c"), &problem)) << "already there";
    writeAll(s.at("plain"), "a file where a folder belongs");
    EXPECT_FALSE(velnor_file_make_folders(s.at("plain/Lumra"), &problem));
    // The message names the part of the path that blocks, "plain", and not the full path asked
    // for.
    EXPECT_EQ(problem, "cannot create the folder " + s.at("plain") + " (Not a directory)");
    EXPECT_EQ(readAll(s.at("plain")), "a file where a folder belongs");
}

}  // namespace
