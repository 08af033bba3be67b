#pragma once

namespace cuda {

// The calling thread's current CUDA device ordinal. A failed query (no
// driver, no device) throws the CUDA exception of the result check.
int currentDeviceOrdinal();

}  // namespace cuda
