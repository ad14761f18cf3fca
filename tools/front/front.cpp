/*
 * Resolves the running executable through /proc/self/exe and executes the named program relative
 * to it, so neither the working directory nor PATH decides what is started.
 */
#include "front.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace kxfront {

void become(const char *name, char **argv) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        fprintf(stderr, "%s: cannot find this program's own path: %s\n", name, strerror(errno));
        return;
    }
    // readlink adds no terminator; the size passed above leaves room for this one.
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    const std::string path = dir + "/../libexec/kx/" + name;
    execv(path.c_str(), argv);
    fprintf(stderr, "%s: cannot start %s: %s\n", name, path.c_str(), strerror(errno));
}

}  // namespace kxfront
