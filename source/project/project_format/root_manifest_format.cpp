#include "project/project_format/root_manifest_format.h"

#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "project/project_format/temporal_product_membership.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using domain::AssetLocationKind;
using domain::AssetRef;
using domain::RootManifest;
using domain::TemporalMembership;

constexpr std::string_view kRootElement = "QuendrilProjectRoot";
constexpr std::string_view kRootEndTag = "</QuendrilProjectRoot>";
constexpr std::string_view kRootFileType = "quendril.project.root";
constexpr std::string_view kAlignmentPointDeletionsKind = "alignment-point-deletions";

bool hasTemporal(const TemporalMembership& t) {
    return !t.temporalSeries.empty() || !t.temporalGrid.empty() || !t.timeMoment.empty();
}

// Components joined by single "/" whatever separators the path was built with.
std::string genericPathText(const std::filesystem::path& path) {
    std::string text;
    bool needSeparator = false;
    for (const std::filesystem::path& element : path) {
        const std::string& part = element.native();
        if (part.empty()) {
            continue;
        }
        if (part == "/") {
            text += '/';
            needSeparator = false;
            continue;
        }
        if (needSeparator) {
            text += '/';
        }
        text += part;
        needSeparator = true;
    }
    return text;
}

void writeAttributeLine(std::ostream& out, std::string_view indent, std::string_view name, std::string_view value) {
    out << indent << name << "=\"" << escapeXmlAttribute(value) << '"';
}

void writeInlineAttribute(std::ostream& out, std::string_view name, std::string_view value) {
    out << ' ' << name << "=\"" << escapeXmlAttribute(value) << '"';
}

// The start tag of the element whose content findXmlElement returned: the
// content begins right after the start tag's ">", and no "<" can stand inside
// the tag (attribute values are escaped), so the tag starts at the last "<"
// before the content.
std::string_view startTagOf(std::string_view text, std::string_view content) {
    const auto contentOffset = static_cast<std::size_t>(content.data() - text.data());
    const std::size_t lt = text.rfind('<', contentOffset - 1);
    return text.substr(lt, contentOffset - lt);
}

struct ElementWithStartTag {
    std::string_view startTag;
    std::string_view content;
};

std::optional<ElementWithStartTag> findElementWithStartTag(std::string_view text, std::string_view name) {
    const std::optional<std::string_view> content = findXmlElement(text, name, 0);
    if (!content) {
        return std::nullopt;
    }
    return ElementWithStartTag{startTagOf(text, *content), *content};
}

// Ids and descriptor asset ids of one product list must be non-empty and
// unique within the list.
class UniqueNonEmpty {
public:
    bool add(const std::string& value) { return !value.empty() && seen_.insert(value).second; }

private:
    std::unordered_set<std::string> seen_;
};

}  // namespace

void writeTemporalProductAttributes(std::ostream& out, const TemporalMembership& temporal) {
    if (!hasTemporal(temporal)) {
        return;
    }
    writeInlineAttribute(out, "temporalSeries", temporal.temporalSeries);
    writeInlineAttribute(out, "temporalGrid", temporal.temporalGrid);
    writeInlineAttribute(out, "timeMoment", temporal.timeMoment);
}

std::optional<TemporalMembership> readTemporalProductAttributes(std::string_view element,
                                                                std::uint64_t formatVersion) {
    std::optional<std::string> series = findXmlAttribute(element, "temporalSeries");
    std::optional<std::string> grid = findXmlAttribute(element, "temporalGrid");
    std::optional<std::string> moment = findXmlAttribute(element, "timeMoment");
    if (!series) {
        if (grid || moment) {
            return std::nullopt;
        }
        return TemporalMembership{};
    }
    if (formatVersion < 6 || !grid || !moment || series->empty() || grid->empty() || moment->empty()) {
        return std::nullopt;
    }
    return TemporalMembership{std::move(*series), std::move(*grid), std::move(*moment)};
}

std::string RootManifestFormat::toXml(const RootManifest& root) {
    if (!validateTemporalProductMembership(root.pointClouds) || !validateTemporalProductMembership(root.splats)) {
        throw std::invalid_argument("Invalid temporal product membership");
    }
    if (root.formatVersion <= 5) {
        for (const auto& cloud : root.pointClouds) {
            if (hasTemporal(cloud.temporal)) {
                throw std::invalid_argument("Temporal products require root v6");
            }
        }
        for (const auto& splat : root.splats) {
            if (hasTemporal(splat.temporal)) {
                throw std::invalid_argument("Temporal products require root v6");
            }
        }
    }
    if (root.formatVersion <= 6) {
        for (const AssetRef& asset : root.assets) {
            if (asset.kind == kAlignmentPointDeletionsKind) {
                throw std::invalid_argument("Alignment point deletions require root v7");
            }
        }
    }

    std::ostringstream out;
    out.imbue(std::locale::classic());
    constexpr std::string_view i4 = "    ";
    constexpr std::string_view i8 = "        ";
    constexpr std::string_view i12 = "            ";

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<QuendrilProjectRoot\n";
    writeAttributeLine(out, i4, "fileType", kRootFileType);
    out << '\n' << i4 << "formatVersion=\"" << root.formatVersion << "\"\n";
    out << i4 << "generation=\"" << root.generation << "\"\n";
    writeAttributeLine(out, i4, "projectUuid", domain::formatUuid(root.projectUuid));
    out << '\n';
    writeAttributeLine(out, i4, "projectName", root.projectName);
    out << '\n';
    writeAttributeLine(out, i4, "savedUtc", root.savedUtc);
    out << ">\n\n";

    out << i4 << "<Assets>\n";
    for (const AssetRef& asset : root.assets) {
        out << i8 << "<Asset\n";
        writeAttributeLine(out, i12, "id", asset.id);
        out << '\n';
        writeAttributeLine(out, i12, "kind", asset.kind);
        out << '\n' << i12 << "formatVersion=\"" << asset.formatVersion << "\"\n";
        out << i12 << "location=\""
            << (asset.location == AssetLocationKind::TempWorkingSession ? "temp-session" : "project") << "\"\n";
        writeAttributeLine(out, i12, "path", genericPathText(asset.path));
        out << '\n' << i12 << "sizeBytes=\"" << asset.sizeBytes << "\"\n";
        writeAttributeLine(out, i12, "sha256", asset.sha256);
        out << " />\n";
    }
    out << i4 << "</Assets>\n\n";

    for (const auto& depth : root.depthMaps) {
        out << i4 << "<DepthMaps";
        writeInlineAttribute(out, "id", depth.id);
        writeInlineAttribute(out, "descriptorAsset", depth.descriptorAsset);
        out << " />\n";
    }
    if (!root.depthMaps.empty()) {
        out << '\n';
    }

    if (root.formatVersion > 4) {
        out << i4 << "<PointClouds";
        writeInlineAttribute(out, "activePointCloudId", root.activePointCloudId);
        out << ">\n";
        for (const auto& cloud : root.pointClouds) {
            out << i8 << "<PointCloud";
            writeInlineAttribute(out, "id", cloud.id);
            writeInlineAttribute(out, "descriptorAsset", cloud.descriptorAsset);
            writeTemporalProductAttributes(out, cloud.temporal);
            out << " />\n";
        }
        out << i4 << "</PointClouds>\n\n";
    } else {
        for (const auto& cloud : root.pointClouds) {
            out << i4 << "<PointCloud";
            writeInlineAttribute(out, "id", cloud.id);
            writeInlineAttribute(out, "descriptorAsset", cloud.descriptorAsset);
            out << " />\n";
        }
        if (!root.pointClouds.empty()) {
            out << '\n';
        }
    }

    out << i4 << "<Splats";
    writeInlineAttribute(out, "activeSplatId", root.activeSplatId);
    out << ">\n";
    for (const auto& splat : root.splats) {
        out << i8 << "<Splat\n";
        writeAttributeLine(out, i12, "id", splat.id);
        out << '\n';
        if (!splat.displayName.empty()) {
            writeAttributeLine(out, i12, "displayName", splat.displayName);
            out << '\n';
        }
        writeAttributeLine(out, i12, "metaAsset", splat.metaAsset);
        writeTemporalProductAttributes(out, splat.temporal);
        out << " />\n";
    }
    out << i4 << "</Splats>\n\n";
    out << "</QuendrilProjectRoot>\n";
    return std::move(out).str();
}

std::optional<RootManifest> RootManifestFormat::fromXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::size_t namePos = text.find(kRootElement);
    if (namePos == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t lt = text.rfind('<', namePos);
    const std::size_t gt = text.find('>', namePos + kRootElement.size());
    if (lt == std::string_view::npos || gt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view startTag = text.substr(lt, gt + 1 - lt);

    RootManifest root;
    const std::optional<std::string> fileType = findXmlAttribute(startTag, "fileType");
    const std::optional<std::uint64_t> version = readXmlUnsignedAttribute(startTag, "formatVersion");
    const std::optional<std::uint64_t> generation = readXmlUnsignedAttribute(startTag, "generation");
    std::optional<std::string> uuidText = findXmlAttribute(startTag, "projectUuid");
    std::optional<std::string> projectName = findXmlAttribute(startTag, "projectName");
    std::optional<std::string> savedUtc = findXmlAttribute(startTag, "savedUtc");
    if (!fileType || *fileType != kRootFileType || !version || *version < 1 || *version > 7 || !generation ||
        !uuidText || !projectName || !savedUtc) {
        return std::nullopt;
    }
    root.projectUuid = domain::parseUuid(*uuidText);
    if (root.projectUuid.isNil()) {
        return std::nullopt;
    }
    root.formatVersion = static_cast<std::uint32_t>(*version);
    root.generation = *generation;
    root.projectName = std::move(*projectName);
    root.savedUtc = std::move(*savedUtc);

    const std::size_t endTag = text.find(kRootEndTag, gt + 1);
    if (endTag == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view content = text.substr(gt + 1, endTag - gt - 1);

    if (const std::optional<std::string_view> assets = findXmlElement(content, "Assets", 0)) {
        for (const std::string_view element : findSelfClosingXmlElements(*assets, "Asset")) {
            const XmlAttributes attributes(element);
            std::optional<std::string> id = attributes.find("id");
            std::optional<std::string> kind = attributes.find("kind");
            std::optional<std::string> path = attributes.find("path");
            std::optional<std::string> sha256 = attributes.find("sha256");
            const std::optional<std::uint64_t> assetVersion = attributes.readUnsigned("formatVersion");
            const std::optional<std::uint64_t> sizeBytes = attributes.readUnsigned("sizeBytes");
            if (!id || !kind || !path || !sha256 || !assetVersion || !sizeBytes) {
                continue;
            }
            // Keeping the low 32 bits would silently turn the value into
            // another one; such a text is not something the writer produces.
            if (*assetVersion > std::numeric_limits<std::uint32_t>::max()) {
                return std::nullopt;
            }
            AssetLocationKind location = AssetLocationKind::ProjectFiles;
            if (const std::optional<std::string> locationText = attributes.find("location")) {
                if (*locationText == "temp-session") {
                    location = AssetLocationKind::TempWorkingSession;
                } else if (*locationText != "project") {
                    return std::nullopt;
                }
            }
            if (*kind == kAlignmentPointDeletionsKind && root.formatVersion != 7) {
                return std::nullopt;
            }
            AssetRef asset;
            asset.id = std::move(*id);
            asset.kind = std::move(*kind);
            asset.path = std::filesystem::path(std::move(*path));
            asset.formatVersion = static_cast<std::uint32_t>(*assetVersion);
            asset.sizeBytes = *sizeBytes;
            asset.sha256 = std::move(*sha256);
            asset.location = location;
            root.assets.push_back(std::move(asset));
        }
    }

    {
        const std::vector<std::string_view> elements = findSelfClosingXmlElements(content, "DepthMaps");
        if ((root.formatVersion == 1 && !elements.empty()) || (root.formatVersion == 2 && elements.size() > 1)) {
            return std::nullopt;
        }
        UniqueNonEmpty ids;
        UniqueNonEmpty descriptors;
        for (const std::string_view element : elements) {
            std::optional<std::string> id = findXmlAttribute(element, "id");
            std::optional<std::string> descriptor = findXmlAttribute(element, "descriptorAsset");
            if (!id || !descriptor || !ids.add(*id) || !descriptors.add(*descriptor)) {
                return std::nullopt;
            }
            root.depthMaps.push_back(domain::DepthMapsEntry{std::move(*id), std::move(*descriptor)});
        }
    }

    {
        std::vector<std::string_view> elements;
        if (root.formatVersion <= 4) {
            elements = findSelfClosingXmlElements(content, "PointCloud");
            if (root.formatVersion <= 3 && !elements.empty()) {
                return std::nullopt;
            }
        } else {
            const std::optional<ElementWithStartTag> clouds = findElementWithStartTag(content, "PointClouds");
            if (!clouds) {
                return std::nullopt;
            }
            std::optional<std::string> active = findXmlAttribute(clouds->startTag, "activePointCloudId");
            if (!active) {
                return std::nullopt;
            }
            root.activePointCloudId = std::move(*active);
            elements = findSelfClosingXmlElements(clouds->content, "PointCloud");
        }
        UniqueNonEmpty ids;
        UniqueNonEmpty descriptors;
        for (const std::string_view element : elements) {
            std::optional<std::string> id = findXmlAttribute(element, "id");
            std::optional<std::string> descriptor = findXmlAttribute(element, "descriptorAsset");
            if (!id || !descriptor || !ids.add(*id) || !descriptors.add(*descriptor)) {
                return std::nullopt;
            }
            std::optional<TemporalMembership> temporal = readTemporalProductAttributes(element, root.formatVersion);
            if (!temporal) {
                return std::nullopt;
            }
            root.pointClouds.push_back(
                domain::PointCloudEntry{std::move(*id), std::move(*descriptor), std::move(*temporal)});
        }
        if (!root.activePointCloudId.empty()) {
            bool named = false;
            for (const auto& cloud : root.pointClouds) {
                named = named || cloud.id == root.activePointCloudId;
            }
            if (!named) {
                return std::nullopt;
            }
        }
    }

    if (const std::optional<ElementWithStartTag> splats = findElementWithStartTag(content, "Splats")) {
        if (std::optional<std::string> active = findXmlAttribute(splats->startTag, "activeSplatId")) {
            root.activeSplatId = std::move(*active);
        }
        for (const std::string_view element : findSelfClosingXmlElements(splats->content, "Splat")) {
            std::optional<std::string> id = findXmlAttribute(element, "id");
            std::optional<std::string> metaAsset = findXmlAttribute(element, "metaAsset");
            if (!id || !metaAsset) {
                continue;
            }
            std::optional<TemporalMembership> temporal = readTemporalProductAttributes(element, root.formatVersion);
            if (!temporal) {
                return std::nullopt;
            }
            domain::SplatEntry splat;
            splat.id = std::move(*id);
            splat.metaAsset = std::move(*metaAsset);
            splat.displayName = findXmlAttribute(element, "displayName").value_or(std::string());
            splat.temporal = std::move(*temporal);
            root.splats.push_back(std::move(splat));
        }
    }

    if (!validateTemporalProductMembership(root.pointClouds) || !validateTemporalProductMembership(root.splats)) {
        return std::nullopt;
    }
    return root;
}

}  // namespace kestrivan::format
