#include "project/project_format/documents/match_bundle_xml.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "project/project_format/documents/document_text.h"
#include "project/project_format/match_stage_from_name.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using namespace document_text;

constexpr std::string_view kFileType = "quendril.match.bundle";
constexpr std::size_t kMinKeyMoments = 2;
constexpr std::size_t kMaxKeyMoments = 10;

// The key moment list: 2 to 10 strictly increasing moment indices separated
// by single commas, from 0 to momentCount - 1.
std::optional<std::vector<std::uint32_t>> parseKeyMoments(std::string_view text, std::uint32_t momentCount) {
    if (text.empty() || text.back() == ',') {
        return std::nullopt;
    }
    std::vector<std::uint32_t> moments;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view item = text.substr(start, end - start);
        if (item.empty() || moments.size() == kMaxKeyMoments) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (const char c : item) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > UINT32_MAX) {
                return std::nullopt;
            }
        }
        if (value >= momentCount || (!moments.empty() && value <= moments.back())) {
            return std::nullopt;
        }
        moments.push_back(static_cast<std::uint32_t>(value));
        start = end + 1;
    }
    if (moments.size() < kMinKeyMoments || moments.front() != 0 || moments.back() != momentCount - 1) {
        return std::nullopt;
    }
    return moments;
}

bool readTemporalSampling(std::string_view body, domain::MatchBundle& bundle) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, "TemporalSampling");
    if (found.empty()) {
        return true;
    }
    if (found.size() > 1) {
        return false;
    }
    const std::string_view tag = found.front();
    const std::optional<std::uint64_t> momentCount = readXmlUnsignedAttribute(tag, "momentCount");
    const std::optional<std::uint64_t> complete = readXmlUnsignedAttribute(tag, "complete");
    const std::optional<std::string> keyMoments = findXmlAttribute(tag, "keyMoments");
    if (!momentCount || *momentCount < 2 || !fitsU32(*momentCount) || !complete || *complete > 1 || !keyMoments) {
        return false;
    }
    std::optional<std::vector<std::uint32_t>> moments =
        parseKeyMoments(*keyMoments, static_cast<std::uint32_t>(*momentCount));
    if (!moments) {
        return false;
    }
    bundle.momentCount = static_cast<std::uint32_t>(*momentCount);
    bundle.complete = *complete == 1;
    bundle.keyMoments = std::move(*moments);
    return true;
}

// Reads every named attribute of the single element `name`; nothing found
// leaves the values untouched, two elements or a missing value fail.
template <std::size_t N>
std::optional<bool> readAllUnsigned(std::string_view body, std::string_view name,
                                    const std::array<std::string_view, N>& attributes,
                                    std::array<std::uint64_t, N>& values) {
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, name);
    if (found.empty()) {
        return false;
    }
    if (found.size() > 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i) {
        const std::optional<std::uint64_t> value = readXmlUnsignedAttribute(found.front(), attributes[i]);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
    }
    return true;
}

constexpr std::array<std::string_view, 6> kTimingNames = {
    "detectionElapsedMs",     "quantizationElapsedMs", "basicMatchingElapsedMs",
    "coarseMatchingElapsedMs", "fineMatchingElapsedMs", "totalElapsedMs"};

constexpr std::array<std::string_view, 9> kStatisticsNames = {
    "basicMedianKeypoints",    "coarseMedianKeypoints",     "fineMedianKeypoints",
    "basicMedianWeakCameras",  "basicMedianStrongCameras",  "coarseMedianWeakCameras",
    "coarseMedianStrongCameras", "fineMedianWeakCameras",   "fineMedianStrongCameras"};

std::optional<domain::MatchPackRef> readMatchPack(std::string_view tag) {
    std::optional<std::string> stage = findXmlAttribute(tag, "stage");
    std::optional<std::string> path = findXmlAttribute(tag, "path");
    const std::optional<std::uint64_t> formatVersion = readXmlUnsignedAttribute(tag, "formatVersion");
    const std::optional<std::uint64_t> pairCount = readXmlUnsignedAttribute(tag, "pairCount");
    const std::optional<std::uint64_t> totalMatchCount = readXmlUnsignedAttribute(tag, "totalMatchCount");
    const std::optional<std::uint64_t> sizeBytes = readXmlUnsignedAttribute(tag, "sizeBytes");
    std::optional<std::string> sha256 = findXmlAttribute(tag, "sha256");
    if (!stage || !path || !formatVersion || !pairCount || !totalMatchCount || !sizeBytes || !sha256 ||
        !service::matchStageFromName(*stage)) {
        return std::nullopt;
    }
    domain::MatchPackRef pack;
    pack.stage = std::move(*stage);
    pack.path = std::move(*path);
    pack.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    pack.pairCount = *pairCount;
    pack.totalMatchCount = *totalMatchCount;
    pack.sizeBytes = *sizeBytes;
    pack.sha256 = std::move(*sha256);
    return pack;
}

}  // namespace

std::string writeMatchBundleXml(const domain::MatchBundle& bundle) {
    std::string out;
    out.reserve(2048 + bundle.matchPacks.size() * 360);
    out += kXmlDeclaration;
    out += "<MatchBundle\n";
    appendTextLine(out, 4, "fileType", kFileType);
    out += "    formatVersion=\"1\"\n";
    appendTextLine(out, 4, "id", bundle.id, ">\n");
    out += '\n';

    out += "    <Provenance\n";
    appendTextLine(out, 8, "algorithm", bundle.algorithm);
    appendTextLine(out, 8, "algorithmVersion", bundle.algorithmVersion);
    appendTextLine(out, 8, "settingsHash", bundle.settingsHash);
    appendTextLine(out, 8, "inputFingerprint", bundle.inputFingerprint, " />\n");
    out += '\n';

    const std::array<std::uint64_t, 6> timing = {bundle.detectionElapsedMs,      bundle.quantizationElapsedMs,
                                                 bundle.basicMatchingElapsedMs,  bundle.coarseMatchingElapsedMs,
                                                 bundle.fineMatchingElapsedMs,   bundle.totalElapsedMs};
    out += "    <Timing\n";
    for (std::size_t i = 0; i < timing.size(); ++i) {
        appendUnsignedLine(out, 8, kTimingNames[i], timing[i], i + 1 == timing.size() ? " />\n" : "\n");
    }
    out += '\n';

    if (bundle.hasStatistics) {
        const std::array<std::uint64_t, 9> statistics = {
            bundle.basicMedianKeypoints,      bundle.coarseMedianKeypoints,    bundle.fineMedianKeypoints,
            bundle.basicMedianWeakCameras,    bundle.basicMedianStrongCameras, bundle.coarseMedianWeakCameras,
            bundle.coarseMedianStrongCameras, bundle.fineMedianWeakCameras,    bundle.fineMedianStrongCameras};
        out += "    <Statistics\n";
        for (std::size_t i = 0; i < statistics.size(); ++i) {
            appendUnsignedLine(out, 8, kStatisticsNames[i], statistics[i],
                               i + 1 == statistics.size() ? " />\n" : "\n");
        }
        out += '\n';
    }

    if (bundle.momentCount != 0) {
        out += "    <TemporalSampling";
        appendUnsignedAttribute(out, "momentCount", bundle.momentCount);
        out += bundle.complete ? " complete=\"1\"" : " complete=\"0\"";
        out += " keyMoments=\"";
        for (std::size_t i = 0; i < bundle.keyMoments.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            appendUnsigned(out, bundle.keyMoments[i]);
        }
        out += "\" />\n\n";
    }

    for (const domain::MatchPackRef& pack : bundle.matchPacks) {
        out += "    <MatchPack\n";
        appendTextLine(out, 8, "stage", pack.stage);
        appendTextLine(out, 8, "path", pack.path);
        appendUnsignedLine(out, 8, "formatVersion", pack.formatVersion);
        appendUnsignedLine(out, 8, "pairCount", pack.pairCount);
        appendUnsignedLine(out, 8, "totalMatchCount", pack.totalMatchCount);
        appendUnsignedLine(out, 8, "sizeBytes", pack.sizeBytes);
        appendTextLine(out, 8, "sha256", pack.sha256, " />\n");
    }
    out += "</MatchBundle>\n";
    return out;
}

std::optional<domain::MatchBundle> readMatchBundleXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::optional<RootElement> root = findRootByOpenText(text, "<MatchBundle", "</MatchBundle>");
    if (!root) {
        return std::nullopt;
    }
    if (findXmlAttribute(root->startTag, "fileType") != kFileType ||
        readXmlUnsignedAttribute(root->startTag, "formatVersion") != 1U) {
        return std::nullopt;
    }
    std::optional<std::string> id = findXmlAttribute(root->startTag, "id");
    if (!id) {
        return std::nullopt;
    }
    const std::string_view body = root->body;

    domain::MatchBundle bundle;
    bundle.id = std::move(*id);
    bundle.formatVersion = 1;
    if (!readTemporalSampling(body, bundle)) {
        return std::nullopt;
    }
    ProvenanceTexts provenance = readProvenance(body);
    bundle.algorithm = std::move(provenance.algorithm);
    bundle.algorithmVersion = std::move(provenance.algorithmVersion);
    bundle.settingsHash = std::move(provenance.settingsHash);
    bundle.inputFingerprint = std::move(provenance.inputFingerprint);

    std::array<std::uint64_t, 6> timing{};
    const std::optional<bool> hasTiming = readAllUnsigned(body, "Timing", kTimingNames, timing);
    if (!hasTiming) {
        return std::nullopt;
    }
    if (*hasTiming && timing[5] < *std::max_element(timing.begin(), timing.begin() + 5)) {
        return std::nullopt;
    }
    bundle.detectionElapsedMs = timing[0];
    bundle.quantizationElapsedMs = timing[1];
    bundle.basicMatchingElapsedMs = timing[2];
    bundle.coarseMatchingElapsedMs = timing[3];
    bundle.fineMatchingElapsedMs = timing[4];
    bundle.totalElapsedMs = timing[5];

    std::array<std::uint64_t, 9> statistics{};
    const std::optional<bool> hasStatistics = readAllUnsigned(body, "Statistics", kStatisticsNames, statistics);
    if (!hasStatistics) {
        return std::nullopt;
    }
    if (statistics[3] < statistics[4] || statistics[5] < statistics[6] || statistics[7] < statistics[8]) {
        return std::nullopt;
    }
    bundle.hasStatistics = *hasStatistics;
    bundle.basicMedianKeypoints = statistics[0];
    bundle.coarseMedianKeypoints = statistics[1];
    bundle.fineMedianKeypoints = statistics[2];
    bundle.basicMedianWeakCameras = statistics[3];
    bundle.basicMedianStrongCameras = statistics[4];
    bundle.coarseMedianWeakCameras = statistics[5];
    bundle.coarseMedianStrongCameras = statistics[6];
    bundle.fineMedianWeakCameras = statistics[7];
    bundle.fineMedianStrongCameras = statistics[8];

    for (const std::string_view tag : findSelfClosingXmlElements(body, "MatchPack")) {
        if (std::optional<domain::MatchPackRef> pack = readMatchPack(tag)) {
            bundle.matchPacks.push_back(std::move(*pack));
        }
    }
    return bundle;
}

}  // namespace kestrivan::format
