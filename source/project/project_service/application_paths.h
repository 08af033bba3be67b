#pragma once

#include <filesystem>

namespace kestrivan {

// The folders the program uses, as read from the "paths" settings group.
struct ApplicationPaths {
    std::filesystem::path processingTempRoot;
    std::filesystem::path recoveryRoot;
    std::filesystem::path projectCacheRoot;
};

} // namespace kestrivan
