#include "project/project_format/documents/splat_meta_xml.h"

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.splat.meta";

void writeFileRef(std::string& out, std::string_view element, const domain::SplatFileRef& ref) {
    out += "    <";
    out += element;
    out += '\n';
    appendTextLine(out, 8, "path", ref.path.generic_string());
    appendUnsignedLine(out, 8, "formatVersion", ref.formatVersion);
    appendTextLine(out, 8, "sha256", ref.sha256, " />\n");
}

void appendIfNotEmpty(std::string& out, std::string_view name, const std::string& value) {
    if (!value.empty()) {
        appendTextLine(out, 4, name, value);
    }
}

// The at most one empty element `name`: nothing when absent (true), the
// reference when complete, a failure for two of them or a missing value.
std::optional<bool> readFileRef(std::string_view content, std::string_view name, domain::SplatFileRef& ref) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(content, name);
    if (found.empty()) {
        return false;
    }
    if (found.size() > 1) {
        return std::nullopt;
    }
    const std::string_view tag = found.front();
    std::optional<std::string> path = findXmlAttribute(tag, "path");
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    std::optional<std::string> sha256 = findXmlAttribute(tag, "sha256");
    if (!path || !formatVersion || !fitsU32(*formatVersion) || !sha256) {
        return std::nullopt;
    }
    ref.path = std::move(*path);
    ref.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    ref.sha256 = std::move(*sha256);
    return true;
}

std::optional<domain::SplatImpact> readImpact(const XmlElementParts& element) {
    std::optional<std::string> kind = findXmlAttribute(element.startTag, "kind");
    std::optional<std::string> timestampUtc = findXmlAttribute(element.startTag, "timestampUtc");
    const std::optional<std::uint64_t> countAfter = readXmlUnsignedAttribute(element.startTag, "gaussianCountAfter");
    if (!kind || !timestampUtc || !countAfter || !fitsU32(*countAfter)) {
        return std::nullopt;
    }
    domain::SplatImpact impact;
    impact.kind = std::move(*kind);
    impact.timestampUtc = std::move(*timestampUtc);
    impact.gaussianCountAfter = static_cast<std::uint32_t>(*countAfter);
    std::unordered_set<std::string> keys;
    for (const std::string_view tag : findSelfClosingXmlElements(element.content, "Parameter")) {
        std::optional<std::string> key = findXmlAttribute(tag, "key");
        std::optional<std::string> value = findXmlAttribute(tag, "value");
        if (!key || key->empty() || !value || !keys.insert(*key).second) {
            return std::nullopt;
        }
        impact.parameters.push_back(domain::SplatImpactParameter{std::move(*key), std::move(*value)});
    }
    return impact;
}

bool readHistory(std::string_view content, domain::SplatMeta& meta) {
    const std::vector<XmlElementParts> histories = findXmlElementsWithContent(content, "History");
    if (histories.size() != 1 || readXmlUnsignedAttribute(histories.front().startTag, "formatVersion") != 1U) {
        return false;
    }
    for (const XmlElementParts& element : findXmlElementsWithContent(histories.front().content, "Impact")) {
        std::optional<domain::SplatImpact> impact = readImpact(element);
        if (!impact) {
            return false;
        }
        meta.history.push_back(std::move(*impact));
    }
    return true;
}

}  // namespace

std::string writeSplatMetaXml(const domain::SplatMeta& meta) {
    std::string out;
    out.reserve(1024 + meta.history.size() * 256);
    out += kXmlDeclaration;
    out += "<Splat\n";
    appendTextLine(out, 4, "fileType", kFileType);
    out += "    formatVersion=\"2\"\n";
    appendTextLine(out, 4, "id", meta.id);
    appendTextLine(out, 4, "name", meta.name);
    appendTextLine(out, 4, "sourceAlignmentId", meta.sourceAlignmentId);
    appendIfNotEmpty(out, "sourceAlignmentFingerprint", meta.sourceAlignmentFingerprint);
    appendIfNotEmpty(out, "sourceDepthMapsId", meta.sourceDepthMapsId);
    appendIfNotEmpty(out, "sourceDepthMapsFingerprint", meta.sourceDepthMapsFingerprint);
    appendIfNotEmpty(out, "initializationSource", meta.initializationSource);
    appendIfNotEmpty(out, "algorithm", meta.algorithm);
    appendIfNotEmpty(out, "algorithmVersion", meta.algorithmVersion);
    appendIfNotEmpty(out, "settingsHash", meta.settingsHash);
    appendUnsignedLine(out, 4, "gaussianCount", meta.gaussianCount);
    out += meta.active ? "    active=\"true\">\n" : "    active=\"false\">\n";

    out += "    <History formatVersion=\"1\">\n";
    for (const domain::SplatImpact& impact : meta.history) {
        out += "        <Impact";
        appendTextAttribute(out, "kind", impact.kind);
        appendTextAttribute(out, "timestampUtc", impact.timestampUtc);
        appendUnsignedAttribute(out, "gaussianCountAfter", impact.gaussianCountAfter);
        out += ">\n";
        for (const domain::SplatImpactParameter& parameter : impact.parameters) {
            out += "            <Parameter";
            appendTextAttribute(out, "key", parameter.key);
            appendTextAttribute(out, "value", parameter.value);
            out += " />\n";
        }
        out += "        </Impact>\n";
    }
    out += "    </History>\n";

    writeFileRef(out, "Gaussians", meta.gaussians);
    if (!meta.deletedMask.path.empty()) {
        writeFileRef(out, "DeletedMask", meta.deletedMask);
    }
    if (!meta.editLog.path.empty()) {
        writeFileRef(out, "EditLog", meta.editLog);
    }
    out += "</Splat>\n";
    return out;
}

std::optional<domain::SplatMeta> readSplatMetaXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<Splat", "</Splat>");
    if (!root) {
        return std::nullopt;
    }
    const std::string_view tag = root->startTag;
    if (findXmlAttribute(tag, "fileType") != kFileType) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    if (formatVersion != 1U && formatVersion != 2U) {
        return std::nullopt;
    }
    std::optional<std::string> id = findXmlAttribute(tag, "id");
    std::optional<std::string> name = findXmlAttribute(tag, "name");
    const std::optional<std::uint64_t> gaussianCount = readXmlUnsignedAttribute(tag, "gaussianCount");
    std::optional<std::string> depthMapsId = findXmlAttribute(tag, "sourceDepthMapsId");
    std::optional<std::string> depthMapsFingerprint = findXmlAttribute(tag, "sourceDepthMapsFingerprint");
    if (!id || !name || !gaussianCount || !fitsU32(*gaussianCount) ||
        depthMapsId.has_value() != depthMapsFingerprint.has_value()) {
        return std::nullopt;
    }

    domain::SplatMeta meta;
    meta.id = std::move(*id);
    meta.name = std::move(*name);
    meta.sourceAlignmentId = findXmlAttribute(tag, "sourceAlignmentId").value_or(std::string());
    meta.sourceAlignmentFingerprint = findXmlAttribute(tag, "sourceAlignmentFingerprint").value_or(std::string());
    meta.sourceDepthMapsId = std::move(depthMapsId).value_or(std::string());
    meta.sourceDepthMapsFingerprint = std::move(depthMapsFingerprint).value_or(std::string());
    meta.initializationSource = findXmlAttribute(tag, "initializationSource").value_or(std::string());
    meta.algorithm = findXmlAttribute(tag, "algorithm").value_or(std::string());
    meta.algorithmVersion = findXmlAttribute(tag, "algorithmVersion").value_or(std::string());
    meta.settingsHash = findXmlAttribute(tag, "settingsHash").value_or(std::string());
    meta.gaussianCount = static_cast<std::uint32_t>(*gaussianCount);
    meta.active = findXmlAttribute(tag, "active") == "true";

    const std::string_view content = root->body;
    if (*formatVersion == 2 && !readHistory(content, meta)) {
        return std::nullopt;
    }
    const std::optional<bool> gaussians = readFileRef(content, "Gaussians", meta.gaussians);
    if (!gaussians || !*gaussians) {
        return std::nullopt;
    }
    if (!readFileRef(content, "DeletedMask", meta.deletedMask) || !readFileRef(content, "EditLog", meta.editLog)) {
        return std::nullopt;
    }
    return meta;
}

}  // namespace kestrivan::format
