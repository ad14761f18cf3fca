// Process-wide bundle of repaired intermediate certificates (PEM), shared by every connection.
#include "velnor/aia.h"

#include <mutex>
#include <string>

namespace {
struct AiaBlob {
    std::mutex mutex;
    std::string pem;
    uint32_t generation = 0;
};

AiaBlob *blob() {
    static AiaBlob *instance = new AiaBlob;  // lives for the process; never destroyed during exit
    return instance;
}
}  // namespace

VelnorErrorCode velnor_aia_init() {
    return blob() ? VELNOR_ERR_SUCCESS : VELNOR_ERR_MEMORY;
}
