#include "algorithms/sfm/compact_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrivan::algorithms::sfm::json {
namespace {

std::string dumpReal(double value) {
    return dumpCompactJson(JsonValue::makeReal(value));
}

TEST(CompactJson, RealNumbersUseShortestDigitsInPercentGLayout) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {4000.0, "4000.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {1e14, "100000000000000.0"},
        {1e15, "1e+15"},
        {1.5e16, "1.5e+16"},
        {123456789012345.6, "123456789012345.6"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumpReal(c.value), c.text) << c.text;
        // The text reads back to the same bits.
        const JsonValue back = parseJson(c.text);
        const double read = back.kind == JsonValue::Kind::Integer ? static_cast<double>(back.integer) : back.real;
        EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.text;
        EXPECT_EQ(read, c.value) << c.text;
    }
    EXPECT_THROW(dumpReal(std::numeric_limits<double>::infinity()), JsonError);
    EXPECT_THROW(dumpReal(std::numeric_limits<double>::quiet_NaN()), JsonError);
}

TEST(CompactJson, ObjectsSortKeysAndStringsEscapeOnlyWhatMust) {
    JsonValue object = JsonValue::makeObject();
    object.set("zeta", JsonValue::makeInteger(-7));
    object.set("alpha", JsonValue::makeArray({JsonValue::makeBoolean(true), JsonValue{}}));
    object.set("Beta", JsonValue::makeString("a\"b\\c\n\t\x01\x7f\xc3\xa9/"));
    object.set("alpha", JsonValue::makeArray({JsonValue::makeBoolean(false)}));  // replaces
    EXPECT_EQ(dumpCompactJson(object), "{\"Beta\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9/\",\"alpha\":[false],\"zeta\":-7}");

    const JsonValue parsed = parseJson(" { \"k\" : [ \"\\u00e9\\ud83d\\ude00\\/\" , -0 , 12 , 1.0 ] } ");
    ASSERT_EQ(parsed.kind, JsonValue::Kind::Object);
    const JsonValue& list = *parsed.find("k");
    ASSERT_EQ(list.items.size(), 4U);
    EXPECT_EQ(list.items[0].text, "\xc3\xa9\xf0\x9f\x98\x80/");
    EXPECT_EQ(list.items[1].kind, JsonValue::Kind::Integer);
    EXPECT_EQ(list.items[2].integer, 12);
    EXPECT_EQ(list.items[3].kind, JsonValue::Kind::Real);

    JsonValue bad = JsonValue::makeString("\xff");
    EXPECT_THROW(dumpCompactJson(bad), JsonError);
}

TEST(CompactJson, MalformedTextIsRejectedWithItsCode) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const struct {
        std::string text;
        const char* code;
    } cases[] = {
        {"", "JSON_SYNTAX_ERROR"},
        {"   ", "JSON_SYNTAX_ERROR"},
        {"{", "JSON_SYNTAX_ERROR"},
        {"{\"a\":1,}", "JSON_SYNTAX_ERROR"},
        {"[1 2]", "JSON_SYNTAX_ERROR"},
        {"{} x", "JSON_SYNTAX_ERROR"},
        {"01", "JSON_SYNTAX_ERROR"},
        {"1.", "JSON_SYNTAX_ERROR"},
        {"-", "JSON_SYNTAX_ERROR"},
        {"1e", "JSON_SYNTAX_ERROR"},
        {"NaN", "JSON_SYNTAX_ERROR"},
        {"Infinity", "JSON_SYNTAX_ERROR"},
        {"tru", "JSON_SYNTAX_ERROR"},
        {"\"abc", "JSON_SYNTAX_ERROR"},
        {"\"a\tb\"", "JSON_SYNTAX_ERROR"},
        {"\"\\x\"", "JSON_SYNTAX_ERROR"},
        {"\"\\u12\"", "JSON_SYNTAX_ERROR"},
        {"\"\xff\"", "JSON_INVALID_UTF8"},
        {"\"\xc0\xaf\"", "JSON_INVALID_UTF8"},      // overlong '/'
        {"\"\xed\xa0\x80\"", "JSON_INVALID_UTF8"},  // encoded surrogate
        {"\"\xe2\x82\"", "JSON_INVALID_UTF8"},      // cut short
        {"\"\\ud83d\"", "JSON_INVALID_UTF8"},
        {"\"\\ude00\"", "JSON_INVALID_UTF8"},
        {"{\"a\":1,\"a\":2}", "JSON_DUPLICATE_KEY"},
        {"1e400", "JSON_NUMBER_NOT_FINITE"},
        {"-1e400", "JSON_NUMBER_NOT_FINITE"},
        {deep, "JSON_NESTING_TOO_DEEP"},
    };
    for (const auto& c : cases) {
        try {
            parseJson(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.code(), c.code) << c.text << " -> " << error.what();
        }
    }

    // Values past the ends of the ranges that stay representable.
    EXPECT_EQ(parseJson("1e-400").real, 0.0);
    EXPECT_EQ(parseJson("99999999999999999999").kind, JsonValue::Kind::Real);

    JsonParseLimits small;
    small.maximum_bytes = 8;
    try {
        parseJson("[1,2,3,4,5]", small);
        ADD_FAILURE() << "oversized text accepted";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.code(), "JSON_DOCUMENT_TOO_LARGE");
    }
    JsonParseLimits few;
    few.maximum_values = 5;  // the array and four numbers
    EXPECT_EQ(parseJson("[1,2,3,4]", few).items.size(), 4U);
    try {
        parseJson("[1,2,3,4,5]", few);
        ADD_FAILURE() << "too many values accepted";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.code(), "JSON_TOO_MANY_VALUES");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::json
