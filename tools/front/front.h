// The light front of a program whose libraries take long to load: it checks the command line
// with the program's own parser, then becomes the program itself (same process, same
// arguments, same environment), which lives in libexec beside the front's bin directory.
#pragma once

namespace kxfront {

// Replaces this process by libexec/kx/NAME with argv. Returns only on failure, after one line
// on stderr; the caller exits with 1.
void become(const char *name, char **argv);

}  // namespace kxfront
