#pragma once

// Marks kernel maths that nvcc compiles for the device and the host
// compiler for CPU tests.
#if defined(__CUDACC__)
#define KESTRIVAN_HOST_DEVICE __host__ __device__
#else
#define KESTRIVAN_HOST_DEVICE
#endif
