// Reading a file that a user, a setting or the environment points at, without trusting what is
// there: only a regular file is read, it is opened without blocking (a FIFO, a device or a socket
// is refused at once and never waited on), and never more than a stated number of bytes (a file
// past the limit, also one that grows past it while being read, is refused). Every file the
// engine and the player read goes through here. Writing the player's own files: through their
// links, into a temporary beside the file, renamed over it once complete and synced. Any thread.
#pragma once

#include <cstddef>
#include <string>

enum VelnorFileStatus {
    VELNOR_FILE_OK = 0,
    VELNOR_FILE_MISSING,      // nothing at the path (or a link to nothing)
    VELNOR_FILE_DIRECTORY,    // a folder
    VELNOR_FILE_NOT_REGULAR,  // a FIFO, a device, a socket
    VELNOR_FILE_TOO_LARGE,    // more bytes than the limit
    VELNOR_FILE_UNREADABLE,   // open or read failed; the errno is kept
};

struct VelnorFileResult {
    VelnorFileStatus status = VELNOR_FILE_OK;
    int error = 0;  // errno of VELNOR_FILE_UNREADABLE
};

// The whole file, at most `limit` bytes, into *text (emptied on failure). Symbolic links are
// followed: what counts is the file they lead to.
VelnorFileResult velnor_file_read(const std::string &path, size_t limit, std::string *text);

// At most `bytes` bytes from the start of a regular file, however large it is.
VelnorFileResult velnor_file_read_head(const std::string &path, size_t bytes, std::string *text);

// What is wrong, as words that follow the file's name: "does not exist", "is a directory",
// "is not a regular file", "is larger than 1 MiB", "cannot be read (Permission denied)";
// "" for VELNOR_FILE_OK.
std::string velnor_file_problem(VelnorFileResult result, size_t limit);

// ---- Writing.

struct VelnorFileWriteResult {
    int error = 0;         // errno of the step that failed; 0 when the file was written
    std::string problem;   // that step in words, such as "cannot create a file in /a/b (Read-only
                           // file system)"; "" when written
    std::string target;    // the file that was (or would have been) replaced: `path` or where its
                           // symbolic links lead
    bool ok() const { return error == 0; }
};

// The file a path leads to: its symbolic links followed (a relative link against the link's
// folder), at most 40 of them; the path itself when it is no link. A link to nothing leads to
// the name it holds. "" with *error set (ELOOP, EACCES...) when a link cannot be followed.
std::string velnor_file_target(const std::string &path, int *error);

// Creates the folder and every missing parent with mode 0700; existing folders are left as they
// are. False, with the folder and errno in *problem, when one cannot be made.
bool velnor_file_make_folders(const std::string &dir, std::string *problem);

// Replaces the file `path` leads to with `text`, mode 0600. The text goes into an exclusively
// created temporary beside that file (a link stays a link, its target changes), which is synced
// and renamed over it; then the folder is synced. A crash leaves the old file or the new one,
// and at worst the temporary, which velnor_file_remove_stale removes later: the writer holds a
// lock on it while it lives. `temp_prefix` is the temporary's name before its six random
// characters; "" means the target's name and a dot.
VelnorFileWriteResult velnor_file_replace(const std::string &path, const std::string &text,
                                          const std::string &temp_prefix = "");

// Removes the temporaries of velnor_file_replace (same prefix) beside the file `path` leads to
// that no process holds any more: those of a writer that was killed. The number removed.
int velnor_file_remove_stale(const std::string &path, const std::string &temp_prefix = "");
