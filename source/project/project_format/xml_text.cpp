#include "project/project_format/xml_text.h"

#include <algorithm>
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

// XML's name characters, reduced to bytes: ASCII letters, "_" and ":" may
// start a name, digits, "-" and "." may follow, and every byte of a multi-byte
// UTF-8 sequence is taken as a letter.
bool startsName(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == ':' ||
           byte >= 0x80;
}

bool continuesName(char c) {
    return startsName(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// End of the name that starts at `pos`; `pos` itself when no name starts there.
std::size_t nameEnd(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || !startsName(text[pos])) {
        return pos;
    }
    ++pos;
    while (pos < text.size() && continuesName(text[pos])) {
        ++pos;
    }
    return pos;
}

std::size_t skipBlanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isBlank(text[pos])) {
        ++pos;
    }
    return pos;
}

struct XmlAttributeToken {
    std::string_view name;
    std::string_view value;  // still escaped
};

// Reads the start tag whose "<" stands at `lt` as a tokenizer does: the
// element name, then attributes in order, each a blank-separated name, "="
// (blanks around it allowed) and a value between double quotes, up to ">" or
// "/>". Every attribute is handed to `visit` in document order. Returns the
// position after the tag, or npos when the syntax is broken: no name, a
// missing "=", a value not in double quotes, a missing closing quote, two
// attributes not separated by a blank, or a "<" or ">" inside a value. The
// writers escape both, and every reader finds a tag's end at its first ">",
// so a raw one inside a value would cut the tag short.
template <typename Visit>
std::size_t scanStartTag(std::string_view text, std::size_t lt, Visit&& visit) {
    std::size_t pos = nameEnd(text, lt + 1);
    if (pos == lt + 1) {
        return npos;
    }
    while (true) {
        const std::size_t next = skipBlanks(text, pos);
        if (next >= text.size()) {
            return npos;
        }
        if (text[next] == '>') {
            return next + 1;
        }
        if (text[next] == '/') {
            return next + 1 < text.size() && text[next + 1] == '>' ? next + 2 : npos;
        }
        const std::size_t nameStart = next;
        const std::size_t nameStop = nameEnd(text, nameStart);
        if (nameStart == pos || nameStop == nameStart) {
            return npos;
        }
        std::size_t at = skipBlanks(text, nameStop);
        if (at >= text.size() || text[at] != '=') {
            return npos;
        }
        at = skipBlanks(text, at + 1);
        if (at >= text.size() || text[at] != '"') {
            return npos;
        }
        const std::size_t valueStart = at + 1;
        const std::size_t close = findByte(text, '"', valueStart);
        if (close == npos) {
            return npos;
        }
        const std::string_view value = text.substr(valueStart, close - valueStart);
        if (std::memchr(value.data(), '<', value.size()) != nullptr ||
            std::memchr(value.data(), '>', value.size()) != nullptr) {
            return npos;
        }
        visit(XmlAttributeToken{text.substr(nameStart, nameStop - nameStart), value});
        pos = close + 1;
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
    std::size_t lt = 0;
    while (lt < element.size() && isBlank(element[lt])) {
        ++lt;
    }
    if (lt >= element.size() || element[lt] != '<') {
        return std::nullopt;
    }
    std::optional<std::string_view> found;
    bool repeated = false;
    const std::size_t end = scanStartTag(element, lt, [&](const XmlAttributeToken& attribute) {
        if (attribute.name == name) {
            repeated = repeated || found.has_value();
            found = attribute.value;
        }
    });
    if (end == npos || repeated || !found) {
        return std::nullopt;
    }
    return unescapeXmlAttribute(*found);
}

bool xmlTagsWellFormed(std::string_view text) {
    std::vector<std::string_view> names;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = findByte(text, '<', pos);
        if (lt == npos) {
            return true;
        }
        if (lt + 1 >= text.size()) {
            return false;
        }
        const std::string_view rest = text.substr(lt);
        std::size_t after = npos;
        if (rest.starts_with("<!--")) {
            const std::size_t close = text.find("-->", lt + 4);
            after = close == npos ? npos : close + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            const std::size_t close = text.find("]]>", lt + 9);
            after = close == npos ? npos : close + 3;
        } else if (rest.starts_with("<?")) {
            const std::size_t close = text.find("?>", lt + 2);
            after = close == npos ? npos : close + 2;
        } else if (rest.starts_with("<!") || rest.starts_with("</")) {
            // Declarations and end tags carry no attributes.
            const std::size_t gt = findByte(text, '>', lt + 2);
            after = gt == npos ? npos : gt + 1;
        } else {
            names.clear();
            after = scanStartTag(text, lt, [&](const XmlAttributeToken& attribute) { names.push_back(attribute.name); });
            if (after != npos) {
                std::sort(names.begin(), names.end());
                if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
                    return false;
                }
            }
        }
        if (after == npos) {
            return false;
        }
        pos = after;
    }
}

namespace {

std::optional<std::uint64_t> unsignedValue(const std::optional<std::string>& value) {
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

std::optional<double> doubleValue(const std::optional<std::string>& value) {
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

std::optional<bool> boolValue(const std::optional<std::string>& value) {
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

}  // namespace

std::optional<std::uint64_t> readXmlUnsignedAttribute(std::string_view element, std::string_view name) {
    return unsignedValue(findXmlAttribute(element, name));
}

std::optional<double> readXmlDoubleAttribute(std::string_view element, std::string_view name) {
    return doubleValue(findXmlAttribute(element, name));
}

std::optional<bool> readXmlBoolAttribute(std::string_view element, std::string_view name) {
    return boolValue(findXmlAttribute(element, name));
}

XmlAttributes::XmlAttributes(std::string_view element) {
    const std::size_t lt = skipBlanks(element, 0);
    if (lt >= element.size() || element[lt] != '<') {
        return;
    }
    const std::size_t end = scanStartTag(element, lt, [&](const XmlAttributeToken& attribute) {
        attributes_.push_back({attribute.name, attribute.value});
    });
    if (end == npos) {
        attributes_.clear();
    }
}

std::optional<std::string> XmlAttributes::find(std::string_view name) const {
    const Attribute* found = nullptr;
    for (const Attribute& attribute : attributes_) {
        if (attribute.name == name) {
            if (found != nullptr) {
                return std::nullopt;
            }
            found = &attribute;
        }
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    return unescapeXmlAttribute(found->value);
}

std::optional<std::uint64_t> XmlAttributes::readUnsigned(std::string_view name) const {
    return unsignedValue(find(name));
}

std::optional<double> XmlAttributes::readDouble(std::string_view name) const {
    return doubleValue(find(name));
}

std::optional<bool> XmlAttributes::readBool(std::string_view name) const {
    return boolValue(find(name));
}

}  // namespace kestrivan::format
