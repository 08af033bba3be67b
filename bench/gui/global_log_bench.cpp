// Global log costs: the plain append of one line (the common path) and the
// trim that an append crossing the default 100 MB limit triggers.
#include "gui/global_log.h"
#include "gui/user_facing_log_wording.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using kestrivan::gui::GlobalLogWriter;

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "global-log-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = templ;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A stamped console line of about 100 characters.
QString sampleLine(std::int64_t i)
{
    return QStringLiteral("2024-05-01 12:00:00 Matching pair %1 of 48213: 1523 inliers, homography rejected, "
                          "thread=7")
        .arg(i);
}

// Appends whole lines of `lineBytes` bytes until the file holds `targetBytes`.
void growFileTo(const std::filesystem::path& path, std::uintmax_t targetBytes)
{
    constexpr std::size_t lineBytes = 100;
    std::string chunk;
    for (int i = 0; i < 10000; ++i) {
        std::string line = "2024-05-01 12:00:00 filler line " + std::to_string(i) + " ";
        line.resize(lineBytes - 1, '.');
        chunk += line;
        chunk += '\n';
    }
    std::uintmax_t size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    while (size < targetBytes) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(chunk.size(), targetBytes - size));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        size += n;
    }
}

void BM_GlobalLogPlainAppend(benchmark::State& state)
{
    ScratchFolder folder;
    GlobalLogWriter writer;
    writer.path = folder.path() / "logs" / "global.log";
    writer.maxSizeMb = GlobalLogWriter::kMaximumMaxSizeMb; // never trims here
    std::int64_t i = 0;
    for (auto _ : state) {
        if (!writer.append(sampleLine(i++))) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(std::filesystem::file_size(writer.path)));
}
BENCHMARK(BM_GlobalLogPlainAppend)->MinTime(1.0);

// Each iteration is one append that crosses the 100 MB default: it reads the
// newest 75 MB back and rewrites the file through a temporary file.
void BM_GlobalLogTrimAtDefaultLimit(benchmark::State& state)
{
    ScratchFolder folder;
    GlobalLogWriter writer;
    writer.path = folder.path() / "global.log";
    writer.maxSizeMb = GlobalLogWriter::kDefaultMaxSizeMb;
    const std::uintmax_t limit = static_cast<std::uintmax_t>(writer.maxSizeMb) * 1048576;
    std::int64_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        growFileTo(writer.path, limit);
        state.ResumeTiming();
        if (!writer.append(sampleLine(i++))) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.counters["size_after_trim_bytes"] = static_cast<double>(std::filesystem::file_size(writer.path));
}
BENCHMARK(BM_GlobalLogTrimAtDefaultLimit)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UserFacingLogWording(benchmark::State& state)
{
    const QString line = QStringLiteral("2024-05-01 12:00:00 Matching with Hamming distance over SIFT features, "
                                        "path=/data/run/images ok");
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrivan::gui::userFacingLogWording(line));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserFacingLogWording);

} // namespace
