#pragma once

// One exception family for every GPU interface. Callers catch
// gpu::gpu_exception for any GPU failure, gpu::gpu_bad_alloc for
// out-of-device-memory of any interface, or one interface's general class.
// An interface's out-of-memory class deliberately does not derive from that
// interface's general class, so "ran out of memory" can be handled apart from
// "the call failed".

#include <stdexcept>
#include <string>

namespace gpu {

class gpu_exception : public std::runtime_error {
public:
    explicit gpu_exception(const std::string& message) : std::runtime_error(message) {}
    explicit gpu_exception(const char* message) : std::runtime_error(message) {}
    ~gpu_exception() override;
};

// Never thrown itself: the common base of the per-interface out-of-memory classes.
class gpu_bad_alloc : public gpu_exception {
public:
    explicit gpu_bad_alloc(const std::string& message) : gpu_exception(message) {}
    explicit gpu_bad_alloc(const char* message) : gpu_exception(message) {}
    ~gpu_bad_alloc() override;
};

// Throws gpu_exception "Failure at <file>:<line>[: <message>]".
[[noreturn]] void raiseFailure(const std::string& file, int line, const std::string& message);

}  // namespace gpu

namespace cuda {

class cuda_exception : public gpu::gpu_exception {
public:
    explicit cuda_exception(const std::string& message) : gpu::gpu_exception(message) {}
    explicit cuda_exception(const char* message) : gpu::gpu_exception(message) {}
    ~cuda_exception() override;
};

class cuda_bad_alloc : public gpu::gpu_bad_alloc {
public:
    explicit cuda_bad_alloc(const std::string& message) : gpu::gpu_bad_alloc(message) {}
    explicit cuda_bad_alloc(const char* message) : gpu::gpu_bad_alloc(message) {}
    ~cuda_bad_alloc() override;
};

}  // namespace cuda

namespace ocl {

class ocl_exception : public gpu::gpu_exception {
public:
    explicit ocl_exception(const std::string& message) : gpu::gpu_exception(message) {}
    explicit ocl_exception(const char* message) : gpu::gpu_exception(message) {}
    ~ocl_exception() override;
};

class ocl_bad_alloc : public gpu::gpu_bad_alloc {
public:
    explicit ocl_bad_alloc(const std::string& message) : gpu::gpu_bad_alloc(message) {}
    explicit ocl_bad_alloc(const char* message) : gpu::gpu_bad_alloc(message) {}
    ~ocl_bad_alloc() override;
};

}  // namespace ocl

namespace avk2 {

class vk_exception : public gpu::gpu_exception {
public:
    explicit vk_exception(const std::string& message) : gpu::gpu_exception(message) {}
    explicit vk_exception(const char* message) : gpu::gpu_exception(message) {}
    ~vk_exception() override;
};

class vk_bad_alloc : public gpu::gpu_bad_alloc {
public:
    explicit vk_bad_alloc(const std::string& message) : gpu::gpu_bad_alloc(message) {}
    explicit vk_bad_alloc(const char* message) : gpu::gpu_bad_alloc(message) {}
    ~vk_bad_alloc() override;
};

}  // namespace avk2
