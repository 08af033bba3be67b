#include "project/project_format/xml_text.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include <fast_float/fast_float.h>

namespace kestrivan::format {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool endsStartTagName(char c) {
    return isBlank(c) || c == '/' || c == '>';
}

std::size_t findByte(std::string_view text, char byte, std::size_t from) {
    if (from >= text.size()) {
        return npos;
    }
    const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
    return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Position of the "<" of the next start tag of `name` at or after `from`: a
// "<" directly followed by the name and then a blank, "/" or ">".
std::size_t findStartTag(std::string_view text, std::string_view name, std::size_t from) {
    std::size_t lt = findByte(text, '<', from);
    while (lt != npos) {
        const std::size_t afterName = lt + 1 + name.size();
        if (afterName < text.size() && std::memcmp(text.data() + lt + 1, name.data(), name.size()) == 0 &&
            endsStartTagName(text[afterName])) {
            return lt;
        }
        lt = findByte(text, '<', lt + 1);
    }
    return npos;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct EndTag {
    std::size_t lt;  // "<" of the end tag
    std::size_t gt;  // its ">"
};

// Walks the tags after an open element of `name` (depth 1 at `contentStart`)
// and returns the end tag that brings the depth back to 0.
std::optional<EndTag> findMatchingEndTag(std::string_view text, std::string_view name,
                                         std::size_t contentStart) {
    std::size_t depth = 1;
    std::size_t pos = contentStart;
    while (true) {
        const std::size_t lt = findByte(text, '<', pos);
        if (lt == npos || lt + 1 >= text.size()) {
            return std::nullopt;
        }
        const char next = text[lt + 1];
        if (next == '/') {
            const std::size_t gt = findByte(text, '>', lt + 2);
            if (gt == npos) {
                return std::nullopt;
            }
            if (trimBlanks(text.substr(lt + 2, gt - lt - 2)) == name) {
                --depth;
                if (depth == 0) {
                    return EndTag{lt, gt};
                }
            }
            pos = gt + 1;
            continue;
        }
        const std::size_t gt = findByte(text, '>', lt + 1);
        if (gt == npos) {
            return std::nullopt;
        }
        const bool selfClosing = text[gt - 1] == '/';
        if (!selfClosing && next != '!' && next != '?') {
            std::size_t nameStart = lt + 1;
            while (nameStart < text.size() && isBlank(text[nameStart])) {
                ++nameStart;
            }
            std::size_t nameEnd = nameStart;
            while (nameEnd < text.size() && !endsStartTagName(text[nameEnd])) {
                ++nameEnd;
            }
            if (text.substr(nameStart, nameEnd - nameStart) == name) {
                ++depth;
            }
        }
        pos = gt + 1;
    }
}

}  // namespace

std::string escapeXmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string unescapeXmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        const std::size_t semicolon = findByte(text, ';', i + 1);
        if (semicolon == npos) {
            out += '&';
            ++i;
            continue;
        }
        const std::string_view entity = text.substr(i + 1, semicolon - i - 1);
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else {
            // No writer produces other entities; keep a marker of where one stood.
            out += '&';
        }
        i = semicolon + 1;
    }
    return out;
}

std::optional<std::string_view> findXmlElement(std::string_view text, std::string_view name,
                                               std::size_t from) {
    const std::size_t lt = findStartTag(text, name, from);
    if (lt == npos) {
        return std::nullopt;
    }
    const std::size_t gt = findByte(text, '>', lt + 1 + name.size());
    if (gt == npos) {
        return std::nullopt;
    }
    const std::size_t contentStart = gt + 1;
    const std::optional<EndTag> end = findMatchingEndTag(text, name, contentStart);
    if (!end) {
        return std::nullopt;
    }
    return text.substr(contentStart, end->lt - contentStart);
}

std::vector<std::string_view> findSelfClosingXmlElements(std::string_view text, std::string_view name) {
    std::vector<std::string_view> found;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = findStartTag(text, name, pos);
        if (lt == npos) {
            break;
        }
        const std::size_t close = text.find("/>", lt + 1 + name.size());
        if (close == npos) {
            break;
        }
        found.push_back(text.substr(lt, close + 2 - lt));
        pos = close + 2;
    }
    return found;
}

std::vector<XmlElementParts> findXmlElementsWithContent(std::string_view text, std::string_view name) {
    std::vector<XmlElementParts> found;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = findStartTag(text, name, pos);
        if (lt == npos) {
            break;
        }
        const std::size_t gt = findByte(text, '>', lt + 1 + name.size());
        if (gt == npos) {
            break;
        }
        if (text[gt - 1] == '/') {
            pos = gt + 1;
            continue;
        }
        const std::optional<EndTag> end = findMatchingEndTag(text, name, gt + 1);
        if (!end) {
            break;
        }
        found.push_back(XmlElementParts{text.substr(lt, gt + 1 - lt), text.substr(gt + 1, end->lt - gt - 1)});
        pos = end->gt + 1;
    }
    return found;
}

std::optional<std::string> findXmlAttribute(std::string_view element, std::string_view name) {
    // Searching for the name together with its `="` finds the same first
    // occurrence as testing every bare match, in one memmem pass.
    char stackNeedle[64];
    std::string heapNeedle;
    char* needle = stackNeedle;
    const std::size_t needleSize = name.size() + 2;
    if (needleSize > sizeof stackNeedle) {
        heapNeedle.resize(needleSize);
        needle = heapNeedle.data();
    }
    std::memcpy(needle, name.data(), name.size());
    needle[name.size()] = '=';
    needle[name.size() + 1] = '"';
    const void* hit = memmem(element.data(), element.size(), needle, needleSize);
    if (hit == nullptr) {
        return std::nullopt;
    }
    const auto valueStart = static_cast<std::size_t>(static_cast<const char*>(hit) - element.data()) + needleSize;
    const std::size_t close = findByte(element, '"', valueStart);
    if (close == npos) {
        return std::nullopt;
    }
    return unescapeXmlAttribute(element.substr(valueStart, close - valueStart));
}

std::optional<std::uint64_t> readXmlUnsignedAttribute(std::string_view element, std::string_view name) {
    const std::optional<std::string> value = findXmlAttribute(element, name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    std::size_t i = 0;
    for (; i < value->size(); ++i) {
        const char c = (*value)[i];
        if (c < '0' || c > '9') {
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    if (i == 0) {
        return std::nullopt;
    }
    return number;
}

std::optional<double> readXmlDoubleAttribute(std::string_view element, std::string_view name) {
    const std::optional<std::string> value = findXmlAttribute(element, name);
    if (!value) {
        return std::nullopt;
    }
    const char* first = value->data();
    const char* last = first + value->size();
    double number = 0.0;
    const fast_float::from_chars_result parsed =
        fast_float::from_chars(first, last, number, fast_float::chars_format::general);
    if (parsed.ec != std::errc()) {
        return std::nullopt;
    }
    // Some fast_float releases return an infinity or zero for an out-of-range
    // decimal without reporting it; the words "inf"/"infinity" and a mantissa
    // of zeros are the only legitimate ways to reach those values.
    const std::string_view consumed(first, static_cast<std::size_t>(parsed.ptr - first));
    const std::string_view unsignedPart = consumed.substr(!consumed.empty() && consumed.front() == '-' ? 1 : 0);
    if (std::isinf(number)) {
        const bool isWord = !unsignedPart.empty() && (unsignedPart.front() == 'i' || unsignedPart.front() == 'I');
        if (!isWord) {
            return std::nullopt;
        }
    } else if (number == 0.0) {
        for (const char c : unsignedPart) {
            if (c == 'e' || c == 'E') {
                break;
            }
            if (c >= '1' && c <= '9') {
                return std::nullopt;
            }
        }
    }
    return number;
}

std::optional<bool> readXmlBoolAttribute(std::string_view element, std::string_view name) {
    const std::optional<std::string> value = findXmlAttribute(element, name);
    if (!value) {
        return std::nullopt;
    }
    if (*value == "true") {
        return true;
    }
    if (*value == "false") {
        return false;
    }
    return std::nullopt;
}

}  // namespace kestrivan::format
