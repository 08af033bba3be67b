#pragma once

// Minimal XML text helpers shared by every project document.
//
// Writers assemble documents by hand in a classic-locale string stream and
// pass every text value through escapeXmlAttribute. Readers never build a
// tree: they search the raw bytes for the elements and attributes they need
// and turn any absence into "no document". All functions are pure.
//
// The search functions return views into the text they were given; those
// views stay valid only as long as the caller's text does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::format {

// One element that has an end tag: its start tag ("<" to the first ">"
// inclusive) and everything between the start tag and the matching end tag.
struct XmlElementParts {
    std::string_view startTag;
    std::string_view content;
};

// "&" "<" ">" and the double quote become entities; every other byte, the
// apostrophe included, is copied unchanged.
std::string escapeXmlAttribute(std::string_view text);

// Replaces "&amp;" "&lt;" "&gt;" "&quot;" "&apos;"; an "&" with no ";" after
// it is copied as it is, any other entity collapses to a single "&".
std::string unescapeXmlAttribute(std::string_view text);

// Content of the first element named `name` whose start tag begins at or
// after `from`, up to the end tag that closes it (nested elements of the same
// name counted). Absent when the element or its end tag is missing.
std::optional<std::string_view> findXmlElement(std::string_view text, std::string_view name,
                                               std::size_t from = 0);

// Every element named `name`, each from its "<" to the first "/>" after the
// name inclusive. Meant for text whose elements of that name are self-closing.
std::vector<std::string_view> findSelfClosingXmlElements(std::string_view text,
                                                         std::string_view name);

// Every element named `name` that has an end tag; elements of the same name
// nested inside a found one are not reported separately.
std::vector<XmlElementParts> findXmlElementsWithContent(std::string_view text,
                                                        std::string_view name);

// Unescaped value of the first `name="..."` in the element text (the name is
// matched as a suffix: the byte before it is not examined).
std::optional<std::string> findXmlAttribute(std::string_view element, std::string_view name);

// Leading decimal digits of the value as an unsigned 64-bit number; absent for
// an empty value, a value not starting with a digit, or an overflow.
std::optional<std::uint64_t> readXmlUnsignedAttribute(std::string_view element,
                                                      std::string_view name);

// The value as the nearest double (general format, "nan"/"inf"/"infinity" in
// any case); absent when nothing parses or the magnitude over- or underflows.
std::optional<double> readXmlDoubleAttribute(std::string_view element, std::string_view name);

// "true" or "false" exactly; anything else is absent.
std::optional<bool> readXmlBoolAttribute(std::string_view element, std::string_view name);

}  // namespace kestrivan::format
