// The commit and save paths of the project service against the bare cost of
// writing the same bytes durably (write, fsync, rename, folder fsync):
// - a small mutation (a project rename) through commitMutation, which
//   writes the recovery root, the working root and two recovery states;
// - saving a project of 1,000 images and 100 MB of packs held in the
//   working session, which copies and verifies every pack and writes the
//   next saved root.

#include "project/project_domain/media_catalog.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_service/project_service.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/media_catalog_store.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using kestrivan::service::ProjectService;

constexpr std::size_t kPackCount = 20;
constexpr std::size_t kPackBytes = 5 * 1000 * 1000;  // 20 x 5 MB = 100 MB
constexpr std::uint32_t kImageCount = 1000;

sfs::path makeBenchFolder()
{
    std::string templ = (sfs::temp_directory_path() / "kestrivan-commit-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::abort();
    }
    return templ;
}

struct FolderScope {
    sfs::path path = makeBenchFolder();
    ~FolderScope()
    {
        std::error_code ignored;
        sfs::remove_all(path, ignored);
    }
};

kestrivan::ApplicationPaths pathsIn(const sfs::path& folder)
{
    return {folder / "app" / "temp", folder / "app" / "recovery", folder / "app" / "cache"};
}

std::vector<unsigned char> payload(std::size_t size, std::uint32_t seed)
{
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1664525U + 1013904223U;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

// write, fsync, rename into place, folder fsync: what a durable write costs
// at the least.
void bareDurableWrite(const sfs::path& target, const void* data, std::size_t size)
{
    const auto temporary = target.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::write(fd, bytes + done, size - done);
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir);
    ::close(dir);
}

void BM_CommitSmallMutation(benchmark::State& state)
{
    FolderScope folder;
    sfs::create_directories(folder.path / "projects");
    ProjectService service(pathsIn(folder.path));
    std::error_code ec;
    if (!service.createProject(folder.path / "projects" / "site.kvx", "Site", ec)) {
        state.SkipWithError("createProject failed");
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto next = service.root();
        next.projectName = "Site " + std::to_string(++n);
        if (!service.commitMutation(next, "rename", "project_name", ec, nullptr)) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    service.closeProject(true);
}
BENCHMARK(BM_CommitSmallMutation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four files a commit writes, at the sizes a commit of the benchmark's
// project writes them.
void BM_BareCommitBytes(benchmark::State& state)
{
    FolderScope folder;
    const auto root = payload(1200, 1);
    const auto recoveryState = payload(400, 2);
    for (auto _ : state) {
        bareDurableWrite(folder.path / "recovery_root.xml", root.data(), root.size());
        bareDurableWrite(folder.path / "working_root.xml", root.data(), root.size());
        bareDurableWrite(folder.path / "working_state.xml", recoveryState.data(), recoveryState.size());
        bareDurableWrite(folder.path / "project_state.xml", recoveryState.data(), recoveryState.size());
    }
}
BENCHMARK(BM_BareCommitBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh project whose working session holds a catalogue of 1,000 images
// and 100 MB of packs, committed and ready to save. Returns the bytes the
// save has to make durable in the files folder.
std::uint64_t prepareLargeProject(ProjectService& service, const sfs::path& kvx,
                                  const std::vector<std::vector<unsigned char>>& packs)
{
    std::error_code ec;
    if (!service.createProject(kvx, "Large", ec)) {
        std::abort();
    }
    const auto session = service.workingSession()->sessionDir;
    kestrivan::domain::MediaCatalog catalog;
    catalog.assetId = "media_catalog_bench";
    for (std::uint32_t ordinal = 0; ordinal < kImageCount; ++ordinal) {
        kestrivan::domain::ImageRecord image;
        image.id = "img_" + std::to_string(ordinal);
        image.ordinal = ordinal;
        image.displayName = "IMG_" + std::to_string(ordinal) + ".JPG";
        image.originalPath = "/photos/IMG_" + std::to_string(ordinal) + ".JPG";
        image.width = 6000;
        image.height = 4000;
        catalog.images.push_back(image);
    }
    auto next = service.root();
    auto media = kestrivan::store::writeMediaCatalogAsset(session, catalog, ec);
    media.location = kestrivan::domain::AssetLocationKind::TempWorkingSession;
    std::uint64_t bytes = media.sizeBytes;
    kestrivan::service::upsertAssetRef(next, media);
    for (std::size_t i = 0; i < packs.size(); ++i) {
        const auto relative = sfs::path("assets") / "p" / ("bench_pack_" + std::to_string(i) + ".bin");
        const auto written = kestrivan::fs::writeDurable(session / relative, packs[i].data(), packs[i].size());
        kestrivan::domain::AssetRef ref;
        ref.id = "bench.pack." + std::to_string(i);
        ref.kind = "bench-pack";
        ref.path = relative;
        ref.sizeBytes = written.sizeBytes;
        ref.sha256 = written.sha256;
        ref.location = kestrivan::domain::AssetLocationKind::TempWorkingSession;
        kestrivan::service::upsertAssetRef(next, ref);
        bytes += written.sizeBytes;
    }
    if (!service.commitMutation(next, "bench", "bench", ec, nullptr)) {
        std::abort();
    }
    return bytes;
}

void BM_SaveLargeProject(benchmark::State& state)
{
    std::vector<std::vector<unsigned char>> packs;
    for (std::size_t i = 0; i < kPackCount; ++i) {
        packs.push_back(payload(kPackBytes, static_cast<std::uint32_t>(i + 11)));
    }
    std::uint64_t savedBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<FolderScope>();
        sfs::create_directories(folder->path / "projects");
        auto service = std::make_unique<ProjectService>(pathsIn(folder->path));
        savedBytes = prepareLargeProject(*service, folder->path / "projects" / "large.kvx", packs);
        std::error_code ec;
        state.ResumeTiming();
        const bool saved = service->saveProject(ec);
        state.PauseTiming();
        service->closeProject(true);
        service.reset();
        folder.reset();
        state.ResumeTiming();
        if (!saved) {
            state.SkipWithError(("save failed: " + ec.message()).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(savedBytes * state.iterations()));
}
BENCHMARK(BM_SaveLargeProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same bytes written durably file by file: the packs, the catalogue
// (about its size) and one root.
void BM_BareSaveBytes(benchmark::State& state)
{
    std::vector<std::vector<unsigned char>> packs;
    for (std::size_t i = 0; i < kPackCount; ++i) {
        packs.push_back(payload(kPackBytes, static_cast<std::uint32_t>(i + 11)));
    }
    const auto catalog = payload(static_cast<std::size_t>(state.range(0)), 3);
    const auto root = payload(4000, 4);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<FolderScope>();
        sfs::create_directories(folder->path / "assets");
        state.ResumeTiming();
        bytes = 0;
        for (std::size_t i = 0; i < packs.size(); ++i) {
            bareDurableWrite(folder->path / "assets" / ("pack_" + std::to_string(i)), packs[i].data(),
                             packs[i].size());
            bytes += packs[i].size();
        }
        bareDurableWrite(folder->path / "assets" / "catalog.xml", catalog.data(), catalog.size());
        bareDurableWrite(folder->path / "root.xml", root.data(), root.size());
        bytes += catalog.size() + root.size();
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_BareSaveBytes)->Arg(600000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
