#include "project/project_format/xml_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kestrivan::format {
namespace {

std::string element(const std::string& name, const std::string& value) {
    return "<E " + name + "=\"" + value + "\" />";
}

TEST(XmlTextEscape, EscapesOnlyMarkupBytesAndRoundTrips) {
    EXPECT_EQ(escapeXmlAttribute("a&b<c>d\"e'f\tg\nh\ri\xc3\xa9"),
              "a&amp;b&lt;c&gt;d&quot;e'f\tg\nh\ri\xc3\xa9");
    const std::string samples[] = {"", "plain", "&&;;", "&amp; literal", "'quoted' \"double\"",
                                   "<tag attr=\"x\">", std::string("nul\0byte", 8)};
    for (const std::string& text : samples) {
        EXPECT_EQ(unescapeXmlAttribute(escapeXmlAttribute(text)), text) << text;
    }
}

TEST(XmlTextEscape, UnescapeRules) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"a & b", "a & b"},            // no ";" after the "&": copied
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&AMP;", "&"},                // upper case is no known entity: collapses to "&"
        {"x&#65;y", "x&y"},            // numeric references are not decoded
        {"&amp;amp;", "&amp;"},        // one level only
        {"tail&", "tail&"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unescapeXmlAttribute(c.input), c.expected) << c.input;
    }
}

TEST(XmlTextAttribute, ReadsTheTagAsATokenizerDoes) {
    struct Case {
        const char* element;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"<E a=\"1\" b=\"2\" />", "b", "2"},
        {"<E b=\"x &amp; y\" />", "b", "x & y"},
        {"<E b=\"\" />", "b", ""},
        {"<E b=\"it's\"/>", "b", "it's"},
        {"<E\n\tb\n=\r\n\"2\">content b=\"3\"</E>", "b", "2"},  // XML blanks around "="; content not read
        {"  <E b=\"2\">", "b", "2"},
        {"<E b=\"2\" />", "B", std::nullopt},                     // names compare byte for byte
        // Whole names: a longer name ending in the one asked for is another attribute.
        {"<E projectUuid=\"u\" id=\"i\" />", "id", "i"},
        {"<E idx=\"1\" id=\"2\" />", "id", "2"},
        {"<E id=\"1\" />", "i", std::nullopt},
        // A value ending in ` name=` stays inside its quotes: the faults users hit.
        {"<Shape id=\"s\" displayName=\"Fence closed=\" closed=\"true\" />", "closed", "true"},
        {"<Splat\n    displayName=\"Scan metaAsset=\"\n    metaAsset=\"m\" />", "metaAsset", "m"},
        {"<Image displayName=\"holiday originalPath=\" originalPath=\"/p.jpg\" />", "originalPath", "/p.jpg"},
        {"<E a=\"b=&quot;x&quot;\" />", "b", std::nullopt},
        // The element name is no attribute.
        {"<id id2=\"1\" />", "id", std::nullopt},
        {"<E />", "b", std::nullopt},
        {"", "b", std::nullopt},
        {"b=\"2\"", "b", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findXmlAttribute(c.element, c.name), c.expected) << c.element;
        EXPECT_EQ(XmlAttributes(c.element).find(c.name), c.expected) << c.element;
    }
    const XmlAttributes numbers("<E n=\"42\" d=\"-2.5\" b=\"true\" n2=\"x\" />");
    EXPECT_EQ(numbers.readUnsigned("n"), std::optional<std::uint64_t>(42));
    EXPECT_EQ(numbers.readUnsigned("n2"), std::nullopt);
    EXPECT_EQ(numbers.readDouble("d"), std::optional<double>(-2.5));
    EXPECT_EQ(numbers.readBool("b"), std::optional<bool>(true));
    EXPECT_EQ(numbers.readBool("n"), std::nullopt);
}

// Every tag here has broken attribute syntax: the lookup finds nothing in it,
// even for a sound attribute before the fault, and a document holding it is
// not well formed.
TEST(XmlTextAttribute, BrokenAttributeSyntaxIsRefused) {
    const char* const tags[] = {
        "<E a=\"1\" b />",              // no "="
        "<E a=\"1\" b= />",             // no value
        "<E a=\"1\" b=2 />",            // unquoted value
        "<E a=\"1\" b='2' />",          // apostrophes are not accepted
        "<E a=\"1\" b=\"2 />",          // unterminated value
        "<E a=\"1\" b=\"2\"c=\"3\" />",  // no blank between attributes
        "<E a=\"1\" a=\"2\" />",        // the same name twice
        "<E a=\"1\" b=\"2\" a=\"1\" />",
        "<E a=\"1\" =\"2\" />",         // "=" without a name
        "<E a=\"1\" 9b=\"2\" />",       // a name starting with a digit
        "<E a=\"1\" b=\"x<y\" />",      // raw "<" in a value
        "<E a=\"1\" b=\"x>y\" />",      // raw ">" in a value
        "<E a=\"1\" b=\"2\" / >",       // "/" not followed by ">"
        "<E a=\"1\" \"2\" />",          // a value without a name
        "<E a=\"1\" b=\"2\"",           // the tag never ends
        "< E a=\"1\" />",               // no element name
        "<Ea=\"1\" />",                 // the name runs into the attribute
    };
    for (const char* tag : tags) {
        EXPECT_EQ(findXmlAttribute(tag, "a"), std::nullopt) << tag;
        EXPECT_EQ(XmlAttributes(tag).find("a"), std::nullopt) << tag;
        EXPECT_FALSE(xmlTagsWellFormed(std::string("<R>") + tag + "</R>")) << tag;
    }
}

TEST(XmlTextAttribute, WellFormedDocuments) {
    struct Case {
        const char* text;
        bool wellFormed;
    };
    const Case cases[] = {
        {"", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R a=\"1\">\n  <C b=\"x &amp; y\"/>\n</R>\n", true},
        {"<R><!-- <C a=b> --><?pi <C a=b> ?><![CDATA[<C a=b>]]></R >", true},  // stepped over
        {"<!DOCTYPE R><R/>", true},
        {"<R a=\"1\"/>text with > in it", true},
        {"<R a=\"1\" b=\"2\" a2=\"3\" />", true},
        {"<R a=\"1\"><C a=\"1\" /></R>", true},  // the same name on different tags
        {"<R a=\"1\"><C a=\"1\" a=\"2\" /></R>", false},
        {"<R>text < more</R>", false},           // a "<" that starts no markup
        {"<R>", true},
        {"<R", false},
        {"<R/><", false},
        {"<R><!-- open", false},
        {"<R><?pi", false},
        {"<R><![CDATA[ open", false},
        {"<R></R", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xmlTagsWellFormed(c.text), c.wellFormed) << c.text;
    }
}

TEST(XmlTextElement, FindsContentByStartTagOnly) {
    const std::string text =
        "<Root>\n"
        "  <Asset path=\"data/Videos/x\" />\n"
        "  <VideosExtra>a</VideosExtra>\n"
        "  <Videos kind=\"v\">\n"
        "    <Video id=\"1\" />\n"
        "  </Videos>\n"
        "</Root>\n";
    const auto content = findXmlElement(text, "Videos", 0);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, "\n    <Video id=\"1\" />\n  ");
}

TEST(XmlTextElement, NestingBlanksSelfClosingAndComments) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"<A><A>in</A>out</A>", std::string("<A>in</A>out")},
        {"<A>x</A  \n>", std::string("x")},
        {"<A>x</ A >", std::string("x")},
        {"<A><A /><A/>y</A>", std::string("<A /><A/>y")},
        {"<A><!-- <A> --><?pi <A> ?>z</A>", std::string("<!-- <A> --><?pi <A> ?>z")},
        {"<A\n x=\"1\">c</A>", std::string("c")},
        {"<A/>", std::nullopt},               // self-closing: no end tag exists
        {"<A>never closed", std::nullopt},
        {"<A>x</A", std::nullopt},
        {"<A>x<", std::nullopt},              // "<" as the last byte
        {"<AB>x</AB>", std::nullopt},         // longer name is not the element
        {"</A><A>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = findXmlElement(c.text, "A", 0);
        if (c.expected) {
            ASSERT_TRUE(found.has_value()) << c.text;
            EXPECT_EQ(std::string(*found), *c.expected) << c.text;
        } else {
            EXPECT_FALSE(found.has_value()) << c.text;
        }
    }
}

TEST(XmlTextElement, StartPositionSkipsEarlierElements) {
    const std::string text = "<A>1</A><A>2</A>";
    EXPECT_EQ(findXmlElement(text, "A", 0), std::optional<std::string_view>("1"));
    EXPECT_EQ(findXmlElement(text, "A", 1), std::optional<std::string_view>("2"));
    EXPECT_EQ(findXmlElement(text, "A", 9), std::nullopt);
}

TEST(XmlTextElement, ResultsAreViewsIntoTheCallersText) {
    const std::string text = "<A><B x=\"1\" /></A>";
    const auto content = findXmlElement(text, "A", 0);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->data(), text.data() + 3);
    const auto elements = findSelfClosingXmlElements(text, "B");
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].data(), text.data() + 3);
}

TEST(XmlTextElement, SelfClosingElementsRunToFirstSlashGreater) {
    const std::string text =
        "<List>\n"
        "  <Item\n    a=\"1\" />\n"
        "  <Items b=\"x\" />\n"
        "  <Item b=\"2\"/>\n"
        "  <Item c=\"3\">\n"
        "  </Item>\n"
        "</List>\n";
    const auto items = findSelfClosingXmlElements(text, "Item");
    // The third start tag has content; its element runs to the next "/>",
    // which the caller accepts for text where the elements are self-closing.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "<Item\n    a=\"1\" />");
    EXPECT_EQ(items[1], "<Item b=\"2\"/>");
    EXPECT_TRUE(findSelfClosingXmlElements("<Item a=\"1\">", "Item").empty());
    EXPECT_TRUE(findSelfClosingXmlElements("", "Item").empty());
}

TEST(XmlTextElement, ElementsWithContentSkipSelfClosingAndNested) {
    const std::string text =
        "<G id=\"a\" />"
        "<G id=\"b\"><G id=\"inner\">i</G>x</G>"
        "<Gx>no</Gx>"
        "<G id=\"c\"></G>"
        "<G id=\"open\">";
    const auto found = findXmlElementsWithContent(text, "G");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].startTag, "<G id=\"b\">");
    EXPECT_EQ(found[0].content, "<G id=\"inner\">i</G>x");
    EXPECT_EQ(found[1].startTag, "<G id=\"c\">");
    EXPECT_EQ(found[1].content, "");
}

TEST(XmlTextNumbers, UnsignedAttribute) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"0", 0u},
        {"42", 42u},
        {"007", 7u},
        {"12abc", 12u},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"", std::nullopt},
        {"x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readXmlUnsignedAttribute(element("n", c.value), "n"), c.expected) << c.value;
    }
    EXPECT_EQ(readXmlUnsignedAttribute("<E />", "n"), std::nullopt);
}

TEST(XmlTextNumbers, DoubleAttribute) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"0.10000000000000001", 0.1},
        {"9.9999999999999995e-08", 1e-7},
        {"1", 1.0},
        {"5.", 5.0},
        {".5", 0.5},
        {"-2.5E+3", -2500.0},
        {"1e", 1.0},
        {"1e+", 1.0},
        {"1.5abc", 1.5},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"0e-400", 0.0},
        {"0.000e400", 0.0},
        {"-0", -0.0},
        {"inf", inf},
        {"-INF", -inf},
        {"Infinity", inf},
        {"info", inf},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1e-400", std::nullopt},
        {"-0.0001e-400", std::nullopt},
        {"2e-324", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"e5", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = readXmlDoubleAttribute(element("d", c.value), "d");
        if (!c.expected) {
            EXPECT_FALSE(read.has_value()) << c.value << " read as " << read.value_or(0);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.value;
        EXPECT_EQ(*read, *c.expected) << c.value;
        EXPECT_EQ(std::signbit(*read), std::signbit(*c.expected)) << c.value;
    }
    const auto nan = readXmlDoubleAttribute(element("d", "NaN"), "d");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_EQ(readXmlDoubleAttribute("<E />", "d"), std::nullopt);
}

TEST(XmlTextNumbers, BoolAttribute) {
    EXPECT_EQ(readXmlBoolAttribute(element("b", "true"), "b"), std::optional<bool>(true));
    EXPECT_EQ(readXmlBoolAttribute(element("b", "false"), "b"), std::optional<bool>(false));
    for (const char* value : {"TRUE", "True", "1", "0", "", " true", "true "}) {
        EXPECT_EQ(readXmlBoolAttribute(element("b", value), "b"), std::nullopt) << value;
    }
    EXPECT_EQ(readXmlBoolAttribute("<E />", "b"), std::nullopt);
}

}  // namespace
}  // namespace kestrivan::format
