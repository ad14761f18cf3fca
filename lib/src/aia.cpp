// Process-wide bundle of repaired intermediate certificates (PEM), shared by every connection.
#include "velnor/aia.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "velnor/file.h"

namespace {
// Keeps one process-wide PEM text that grows as certificates are added, guarded by one mutex. Each
// accepted addition also raises a generation number, so a caller can compare numbers instead of
// texts. Readers get a malloc'd copy, optionally with a CA file in front, never a pointer into the
// shared string.
struct AiaBlob {
    std::mutex mutex;
    std::string pem;
    uint32_t generation = 0;
};

AiaBlob *blob() {
    static AiaBlob *instance = new AiaBlob;  // lives for the process; never destroyed during exit
    return instance;
}

constexpr const char *kPemHeader = "-----BEGIN CERTIFICATE-----";
constexpr size_t kMinPem = 27;
// A system CA bundle is a few hundred KiB; far more is no bundle.
constexpr size_t kMaxCaFile = size_t(16) << 20;
}  // namespace

VelnorErrorCode velnor_aia_init() {
    return blob() ? VELNOR_ERR_SUCCESS : VELNOR_ERR_MEMORY;
}

bool velnor_aia_blob_add_pem(const char *text, size_t length) {
    // The length test comes before strncmp: 27 is exactly the header's length, so the comparison
    // stays inside a text that has no terminator.
    if (!text || length < kMinPem || strncmp(text, kPemHeader, strlen(kPemHeader)) != 0) return false;
    AiaBlob *b = blob();
    std::lock_guard lock(b->mutex);
    b->pem.append(text, length);
    // The next block's BEGIN line has to start on a line of its own.
    if (b->pem.back() != '\n') b->pem += '\n';
    b->generation++;
    return true;
}

char *velnor_aia_blob_with_ca(const char *file, size_t *out_length) {
    std::string out;
    if (file) {
        // Read before the lock is taken, so a slow disk does not hold up other threads.
        if (velnor_file_read(file, kMaxCaFile, &out).status != VELNOR_FILE_OK) return nullptr;
        out += '\n';
    }
    {
        AiaBlob *b = blob();
        std::lock_guard lock(b->mutex);
        if (b->pem.empty()) return nullptr;
        out += b->pem;
    }
    // The extra byte holds the terminator, which out_length leaves out; the caller releases the
    // copy with free().
    char *copy = static_cast<char *>(malloc(out.size() + 1));
    if (!copy) return nullptr;
    memcpy(copy, out.c_str(), out.size() + 1);
    if (out_length) *out_length = out.size();
    return copy;
}

size_t velnor_aia_blob_len() {
    AiaBlob *b = blob();
    std::lock_guard lock(b->mutex);
    return b->pem.size();
}

uint32_t velnor_aia_blob_generation() {
    AiaBlob *b = blob();
    std::lock_guard lock(b->mutex);
    return b->generation;
}

void velnor_aia_blob_clear() {
    AiaBlob *b = blob();
    std::lock_guard lock(b->mutex);
    b->pem.clear();
}
