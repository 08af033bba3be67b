// writeDurable against the bare system calls it is built on (write, fsync,
// rename into place) for a small document and a large pack, in the same
// folder of the same disk. writeDurable does more on top: parent folder
// check, size check, the folder sync after the rename and two SHA-256 passes
// (while writing and over the caller's buffer for the receipt).

#include "project/project_fs/atomic_file_ops.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& benchFolder()
{
    // Never destroyed, so that the clean-up at exit can still name it.
    static const std::filesystem::path* folder = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "kestrivan-durable-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(benchFolder(), ignored);
        });
        return new std::filesystem::path(templ);
    }();
    return *folder;
}

std::vector<unsigned char> payload(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = 7;
    for (auto& b : bytes) {
        x = x * 1664525U + 1013904223U;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

void BM_WriteDurable(benchmark::State& state)
{
    const auto bytes = payload(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path target = benchFolder() / "durable.bin";
    for (auto _ : state) {
        const auto result = kestrivan::fs::writeDurable(target, bytes.data(), bytes.size());
        if (result.path.empty()) {
            state.SkipWithError("writeDurable failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainWriteFsyncRename(benchmark::State& state)
{
    const auto bytes = payload(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path target = benchFolder() / "plain.bin";
    const std::filesystem::path temporary = benchFolder() / "plain.bin.tmp";
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (fd < 0 || done != bytes.size() || ::fsync(fd) != 0 || ::close(fd) != 0 ||
            ::rename(temporary.c_str(), target.c_str()) != 0) {
            state.SkipWithError("plain write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same plus the folder sync that makes the new name itself durable.
void BM_PlainWriteFsyncRenameFolderFsync(benchmark::State& state)
{
    const auto bytes = payload(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path target = benchFolder() / "plain-folder.bin";
    const std::filesystem::path temporary = benchFolder() / "plain-folder.bin.tmp";
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (fd < 0 || done != bytes.size() || ::fsync(fd) != 0 || ::close(fd) != 0 ||
            ::rename(temporary.c_str(), target.c_str()) != 0) {
            state.SkipWithError("plain write failed");
            break;
        }
        const int folder = ::open(benchFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0) {
            state.SkipWithError("folder sync failed");
        }
        if (folder >= 0) {
            ::close(folder);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Interleaved so that all see the same disk conditions.
BENCHMARK(BM_PlainWriteFsyncRename)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteFsyncRenameFolderFsync)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteDurable)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteFsyncRename)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsyncRenameFolderFsync)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDurable)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
