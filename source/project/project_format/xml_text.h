#pragma once

// Minimal XML text helpers shared by every project document.
//
// Writers assemble documents by hand in a classic-locale string stream and
// pass every text value through escapeXmlAttribute. Readers never build a
// tree: they search the raw bytes for the elements they need, read a tag's
// attributes with a tokenizer (so a value can never be taken for another
// attribute), and turn any absence into "no document". Every reader first
// refuses a document whose tags fail xmlTagsWellFormed. All functions are pure.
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
// apostrophe, blanks and control bytes included, is copied unchanged. That is
// complete for values between double quotes: the readers here take every
// byte up to the closing quote as it stands, so any text reads back equal.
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

// Unescaped value of the attribute `name` of the start tag that opens
// `element` (leading blanks allowed; anything after the tag's end is not
// looked at). The tag is read as a tokenizer reads it: element name, then
// blank-separated `name = "value"` pairs (blanks around "=" allowed, double
// quotes only) up to ">" or "/>"; names compare whole and byte for byte.
// Absent when the attribute is missing, occurs twice, or the tag's attribute
// syntax is broken (see xmlTagsWellFormed).
std::optional<std::string> findXmlAttribute(std::string_view element, std::string_view name);

// Whether every start tag in `text` has sound attribute syntax: a name after
// "<", attributes separated from it and from each other by blanks, each with
// "=" and a value in double quotes that holds no "<" or ">", no attribute
// name twice, and the tag closed by ">" or "/>". Comments, CDATA sections,
// processing instructions, declarations and end tags are stepped over; a
// "<" that starts none of these, or markup left open at the end, fails.
// Readers call it once on the whole document before reading anything.
bool xmlTagsWellFormed(std::string_view text);

// Leading decimal digits of the value as an unsigned 64-bit number; absent for
// an empty value, a value not starting with a digit, or an overflow.
std::optional<std::uint64_t> readXmlUnsignedAttribute(std::string_view element,
                                                      std::string_view name);

// The value as the nearest double (general format, "nan"/"inf"/"infinity" in
// any case); absent when nothing parses or the magnitude over- or underflows.
std::optional<double> readXmlDoubleAttribute(std::string_view element, std::string_view name);

// "true" or "false" exactly; anything else is absent.
std::optional<bool> readXmlBoolAttribute(std::string_view element, std::string_view name);

// The attributes of one start tag, tokenized once: for readers that look up
// many attributes of the same tag (a catalogue image has about thirty), which
// would otherwise read the tag again for every one. Lookups give what the
// free functions above give for the same tag and name; a tag with broken
// attribute syntax has no attributes. Holds views into the caller's text.
class XmlAttributes {
public:
    explicit XmlAttributes(std::string_view element);

    std::optional<std::string> find(std::string_view name) const;
    std::optional<std::uint64_t> readUnsigned(std::string_view name) const;
    std::optional<double> readDouble(std::string_view name) const;
    std::optional<bool> readBool(std::string_view name) const;

private:
    struct Attribute {
        std::string_view name;
        std::string_view value;  // still escaped
    };
    std::vector<Attribute> attributes_;
};

}  // namespace kestrivan::format
