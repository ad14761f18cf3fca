// Process-wide store of intermediate certificates fetched to repair incomplete chains.
#pragma once

#include "velnor/common.h"

// Called once by velnor_lib_init.
VelnorErrorCode velnor_aia_init();
