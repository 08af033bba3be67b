#include "project/project_store/temporary_asset_checks.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_fs/regular_file_read.h"

namespace kestrivan::store {
namespace {

namespace sfs = std::filesystem;

bool takesPart(const domain::AssetRef& asset)
{
    return asset.location == domain::AssetLocationKind::TempWorkingSession && !asset.path.empty();
}

bool fileExists(const sfs::path& file)
{
    std::error_code ec;
    const auto status = sfs::status(file, ec);
    return !ec && sfs::exists(status);
}

// Closes the descriptor on every way out.
class ReadDescriptor {
public:
    explicit ReadDescriptor(const sfs::path& file)
    {
        std::error_code ec;
        fd_ = fs::openRegularFileForReading(file, ec);
    }
    ~ReadDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Up to `size` bytes from the start, fewer only at the end of the file;
    // nothing when a read fails.
    std::optional<std::string> readHead(std::size_t size)
    {
        std::string bytes(size, '\0');
        std::size_t filled = 0;
        while (filled < size) {
            const auto got = ::read(fd_, bytes.data() + filled, size - filled);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::nullopt;
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
        return bytes;
    }

private:
    int fd_ = -1;
};

std::optional<TempAssetIssue> integrityIssue(const sfs::path& sessionDir, const domain::AssetRef& asset)
{
    const auto file = sessionDir / asset.path;
    const auto issue = [&](TempAssetIssueKind kind, std::string message) {
        return TempAssetIssue{kind, asset.path.generic_string(), std::move(message)};
    };
    if (!fileExists(file)) {
        return issue(TempAssetIssueKind::Missing, "file does not exist");
    }
    if (asset.sizeBytes != 0) {
        std::error_code ec;
        const auto size = sfs::file_size(file, ec);
        if (ec) {
            return issue(TempAssetIssueKind::SizeMismatch, "unable to read file size");
        }
        if (size != asset.sizeBytes) {
            return issue(TempAssetIssueKind::SizeMismatch,
                         "expected " + std::to_string(asset.sizeBytes) + " bytes, got " + std::to_string(size));
        }
    }
    if (!asset.sha256.empty()) {
        std::error_code ec;
        const auto digest = fs::sha256OfFile(file, ec);
        if (!digest) {
            return issue(TempAssetIssueKind::Missing, "unable to open file for hash verification");
        }
        if (*digest != asset.sha256) {
            return issue(TempAssetIssueKind::HashMismatch,
                         "SHA-256 mismatch: expected " + asset.sha256 + ", got " + *digest);
        }
    }
    return std::nullopt;
}

struct PackMagic {
    std::string_view extension;
    std::string_view magic;
};

constexpr std::array<PackMagic, 6> kPackMagics{{
    {".qdkp", "QDKPTPK"},
    {".qdmat", "QDMATPK"},
    {".qd3d", "QD3DPTS"},
    {".qdtrk", "QDTRKPK"},
    {".qdgauss", "QDGAUSS"},
    {".qdmask", "QDMASK"},
}};

struct XmlFileType {
    std::string_view kind;
    std::string_view fileType;
};

constexpr std::array<XmlFileType, 13> kXmlFileTypes{{
    {"media-catalog", "quendril.media.catalog"},
    {"media-catalog-masks", "quendril.media.catalog"},
    {"media-catalog-assets", "quendril.media.catalog"},
    {"camera-catalog", "quendril.camera.catalog"},
    {"alignment", "quendril.alignment"},
    {"thumbnail-index", "quendril.thumbnail.index"},
    {"shortcut", "quendril.project.shortcut"},
    {"splat-meta", "quendril.splat.meta"},
    {"feature-set", "quendril.feature.set"},
    {"match-bundle", "quendril.match.bundle"},
    {"descriptor-index", "quendril.descriptor.index"},
    {"external-pose-set", "quendril.external.pose.set"},
    {"marker-shape-catalog", "kestrivan.marker-shape-catalog"},
}};

// The last component's text from its last "." on; empty without a dot.
std::string extensionOf(const sfs::path& relativePath)
{
    const auto name = relativePath.filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::optional<std::string> packFinding(const sfs::path& file, std::string_view magic)
{
    std::error_code ec;
    const auto size = sfs::file_size(file, ec);
    if (ec) {
        return "unable to read file size";
    }
    if (size < format::kBinaryPackHeaderSize) {
        return "file too small for binary header: " + std::to_string(size) + " bytes, expected at least " +
               std::to_string(format::kBinaryPackHeaderSize);
    }
    ReadDescriptor in(file);
    if (!in.isOpen()) {
        return "unable to open file";
    }
    const auto head = in.readHead(8);
    if (!head || head->size() < 8) {
        return "unable to read magic";
    }
    const std::string_view found(head->data(), magic.size());
    if (found != magic) {
        return "magic mismatch: expected \"" + std::string(magic) + "\", got \"" + std::string(found) + "\"";
    }
    return std::nullopt;
}

std::optional<std::string> zipFinding(const sfs::path& file)
{
    std::error_code ec;
    const auto size = sfs::file_size(file, ec);
    if (ec) {
        return "unable to read file size";
    }
    if (size <= 3) {
        return "file too small for ZIP signature: " + std::to_string(size) + " bytes";
    }
    ReadDescriptor in(file);
    if (!in.isOpen()) {
        return "unable to open file";
    }
    const auto head = in.readHead(4);
    if (!head || head->size() < 4) {
        return "unable to read ZIP signature";
    }
    if (*head != std::string_view("PK\x03\x04", 4)) {
        return "ZIP signature not found (expected PK binary signature)";
    }
    return std::nullopt;
}

std::optional<std::string> xmlFinding(const sfs::path& file, std::string_view kind)
{
    std::string_view expected;
    for (const auto& entry : kXmlFileTypes) {
        if (entry.kind == kind) {
            expected = entry.fileType;
            break;
        }
    }
    std::error_code ec;
    const auto size = sfs::file_size(file, ec);
    if (ec) {
        return "unable to read file size";
    }
    if (size == 0) {
        return "file is empty";
    }
    ReadDescriptor in(file);
    if (!in.isOpen()) {
        return "unable to open file";
    }
    const auto head = in.readHead(4096);
    if (!head || head->empty()) {
        return "file is empty";
    }
    const auto first = head->find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (*head)[first] != '<') {
        return "does not look like XML (no '<' found)";
    }
    if (!expected.empty()) {
        const auto attribute = "fileType=\"" + std::string(expected) + "\"";
        if (head->find(attribute) == std::string::npos) {
            return "expected fileType=\"" + std::string(expected) + "\" attribute not found";
        }
    }
    return std::nullopt;
}

} // namespace

bool verifyTempAssetFiles(const std::filesystem::path& sessionDir, const domain::RootManifest& root,
                          std::vector<TempAssetIssue>& issues)
{
    issues.clear();
    for (const auto& asset : root.assets) {
        if (!takesPart(asset)) {
            continue;
        }
        if (auto issue = integrityIssue(sessionDir, asset)) {
            issues.push_back(std::move(*issue));
        }
    }
    return issues.empty();
}

std::optional<TempAssetIssue> checkTempAssetFormat(const std::filesystem::path& sessionDir,
                                                   const domain::AssetRef& asset)
{
    if (!takesPart(asset)) {
        return std::nullopt;
    }
    const auto file = sessionDir / asset.path;
    if (!fileExists(file)) {
        return std::nullopt;
    }
    const auto extension = extensionOf(asset.path);
    std::optional<std::string> finding;
    if (extension == ".qddesc") {
        finding = zipFinding(file);
    } else if (extension == ".xml") {
        finding = xmlFinding(file, asset.kind);
    } else {
        for (const auto& pack : kPackMagics) {
            if (pack.extension == extension) {
                finding = packFinding(file, pack.magic);
                break;
            }
        }
    }
    if (!finding) {
        return std::nullopt;
    }
    return TempAssetIssue{TempAssetIssueKind::Unreadable, asset.path.generic_string(), std::move(*finding)};
}

bool checkTempAssetFormats(const std::filesystem::path& sessionDir, const domain::RootManifest& root,
                           std::vector<TempAssetIssue>& issues)
{
    bool appended = false;
    for (const auto& asset : root.assets) {
        if (auto issue = checkTempAssetFormat(sessionDir, asset)) {
            issues.push_back(std::move(*issue));
            appended = true;
        }
    }
    return !appended;
}

bool countMissingTempAssets(const std::filesystem::path& sessionDir, const domain::RootManifest& root,
                            std::uint64_t& count)
{
    count = 0;
    for (const auto& asset : root.assets) {
        if (takesPart(asset) && !fileExists(sessionDir / asset.path)) {
            ++count;
        }
    }
    return count == 0;
}

} // namespace kestrivan::store
