#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>

namespace kestrivan::service {

// Appends `byteCount` bytes to `path` as one line (a line feed is added when
// the last byte is not one), creating the file and its missing parent
// folders. Appends from all threads are serialised by one process-wide mutex,
// so one call stores one whole line. An empty path or a count of 0 gives
// EINVAL and writes nothing. The open never blocks: a FIFO is refused (ENXIO
// without a reader, else EINVAL like a socket), and a link as the last component is not
// followed (ELOOP). With an `anchor` (the project's files folder) the folders
// are created and walked beneath it, so a linked folder on the way cannot
// send the line out of the project.
std::error_code appendLineToFile(const std::filesystem::path& path, std::size_t byteCount, const char* bytes,
                                 const std::filesystem::path& anchor = {});

namespace detail {

// Test seam: called with the path under the append lock, before the file is
// opened, so a test can hold a write in progress. An empty function clears it.
void setAppendLineHook(std::function<void(const std::filesystem::path&)> hook);

} // namespace detail

} // namespace kestrivan::service
