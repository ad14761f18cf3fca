// Reading a file that a user, a setting or the environment points at, without trusting what is
// there: only a regular file is read, it is opened without blocking (a FIFO, a device or a socket
// is refused at once and never waited on), and never more than a stated number of bytes (a file
// past the limit, also one that grows past it while being read, is refused). Every file the
// engine and the player read goes through here. Any thread.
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
