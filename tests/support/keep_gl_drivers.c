// Preloaded into the tests of Asan and Tsan builds: Mesa's GL drivers stay loaded once loaded.
// Mesa unloads its driver when the last display closes, and LeakSanitizer then reports what the
// driver still held as leaks of an unknown module, which no suppression can name; and
// ThreadSanitizer stops the process when a library that tests/tsan.supp names is unloaded, which
// also holds for libudev, which SDL loads to look for game controllers and unloads at its end.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>

int dlclose(void *handle) {
    static int (*real_dlclose)(void *);
    if (!real_dlclose) real_dlclose = (int (*)(void *))dlsym(RTLD_NEXT, "dlclose");
    struct link_map *map = NULL;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
        (strstr(map->l_name, "/dri/") || strstr(map->l_name, "libgallium") || strstr(map->l_name, "/libudev.so")))
        return 0;
    return real_dlclose(handle);
}
