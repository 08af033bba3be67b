#pragma once

// Small pieces shared by the product document writers and readers: number
// formatting, escaped text values, locating the root element, and the
// provenance attributes that several documents carry.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_format/xml_text.h"

namespace kestrivan::format::document_text {

inline void appendUnsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Exactly what printf's "%.17g" writes: enough digits for every double (and
// every float widened to double) to read back bit for bit.
inline void appendDouble(std::string& out, double value) {
    char buffer[40];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
    out.append(buffer, result.ptr);
}

inline void appendEscaped(std::string& out, std::string_view text) {
    out += escapeXmlAttribute(text);
}

// ` name="value"` with the text escaped.
inline void appendTextAttribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
}

inline void appendUnsignedAttribute(std::string& out, std::string_view name, std::uint64_t value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendUnsigned(out, value);
    out += '"';
}

inline void appendDoubleAttribute(std::string& out, std::string_view name, double value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendDouble(out, value);
    out += '"';
}

// `indent` blanks, `name="value"` with the text escaped, and a line feed
// unless `ending` replaces it (for the last attribute of a tag).
inline void appendTextLine(std::string& out, std::size_t indent, std::string_view name, std::string_view value,
                           std::string_view ending = "\n") {
    out.append(indent, ' ');
    out += name;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
    out += ending;
}

inline void appendUnsignedLine(std::string& out, std::size_t indent, std::string_view name, std::uint64_t value,
                               std::string_view ending = "\n") {
    out.append(indent, ' ');
    out += name;
    out += "=\"";
    appendUnsigned(out, value);
    out += '"';
    out += ending;
}

inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

inline bool fitsU32(std::uint64_t value) {
    return value <= UINT32_MAX;
}

// The root element of a document: its start tag (from "<" through the first
// ">") and the text between that ">" and the first end tag after it.
struct RootElement {
    std::string_view startTag;
    std::string_view body;
};

// Root located by the first occurrence of `openText` (such as "<Alignment"),
// the start tag running to the first ">" after it.
inline std::optional<RootElement> findRootByOpenText(std::string_view text, std::string_view openText,
                                                     std::string_view endTag) {
    const std::size_t open = text.find(openText);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t gt = text.find('>', open + openText.size());
    if (gt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t bodyEnd = text.find(endTag, gt + 1);
    if (bodyEnd == std::string_view::npos) {
        return std::nullopt;
    }
    return RootElement{text.substr(open, gt + 1 - open), text.substr(gt + 1, bodyEnd - gt - 1)};
}

// Root located by the first occurrence of its bare name, the start tag
// beginning at the nearest "<" before it.
inline std::optional<RootElement> findRootByName(std::string_view text, std::string_view name,
                                                 std::string_view endTag) {
    const std::size_t at = text.find(name);
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    const std::size_t lt = text.rfind('<', at - 1);
    if (lt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t gt = text.find('>', at + name.size());
    if (gt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t bodyEnd = text.find(endTag, gt + 1);
    if (bodyEnd == std::string_view::npos) {
        return std::nullopt;
    }
    return RootElement{text.substr(lt, gt + 1 - lt), text.substr(gt + 1, bodyEnd - gt - 1)};
}

// The four provenance texts of the first Provenance element of `body`; each
// is empty when missing, as are all four without the element.
struct ProvenanceTexts {
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string inputFingerprint;
};

inline ProvenanceTexts readProvenance(std::string_view body) {
    ProvenanceTexts texts;
    const std::vector<std::string_view> found = findSelfClosingXmlElements(body, "Provenance");
    if (found.empty()) {
        return texts;
    }
    const std::string_view tag = found.front();
    texts.algorithm = findXmlAttribute(tag, "algorithm").value_or(std::string());
    texts.algorithmVersion = findXmlAttribute(tag, "algorithmVersion").value_or(std::string());
    texts.settingsHash = findXmlAttribute(tag, "settingsHash").value_or(std::string());
    texts.inputFingerprint = findXmlAttribute(tag, "inputFingerprint").value_or(std::string());
    return texts;
}

}  // namespace kestrivan::format::document_text
