#include "base/rassert/rassert.h"

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <locale>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::base::rassert::detail::formatValues;
using kestrivan::base::rassert::detail::siteCode;
using kestrivan::base::rassert::detail::throwRuntimeAssert;

enum class SmallCode : std::uint8_t { High = 200 };
enum class SignedCode : std::int8_t { Low = -5 };
enum PlainEnum { PlainSeven = 7 };
enum class CharBacked : char { Comma = ',' };

}  // namespace

namespace printable {
enum class Mode { Fast };
inline std::ostream& operator<<(std::ostream& os, Mode) { return os << "fast-mode"; }
enum Legacy { LegacyOne = 1 };
inline std::ostream& operator<<(std::ostream& os, const Legacy&) { return os << "legacy-one"; }
struct Point {
    int x;
    int y;
};
inline std::ostream& operator<<(std::ostream& os, const Point& p) { return os << '(' << p.x << ';' << p.y << ')'; }
}  // namespace printable

namespace {

std::string hexAddress(const void* p) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
    return buffer;
}

struct FormatCase {
    const char* name;
    std::function<std::string()> format;
    std::string expected;
};

TEST(RassertFormatValues, PrintsEachOperandKind) {
    static int object = 0;
    const std::string empty;
    const char* nullText = nullptr;
    const std::vector<FormatCase> cases = {
        {"no operands", [] { return formatValues(); }, ""},
        {"one empty text", [&] { return formatValues(empty); }, ""},
        {"two empty texts", [&] { return formatValues(empty, std::string_view()); }, " "},
        {"two ints", [] { return formatValues(7, 5); }, "7 5"},
        {"bools", [] { return formatValues(true, false); }, "1 0"},
        {"unsigned 64 max", [] { return formatValues(std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615"},
        {"signed 64 min", [] { return formatValues(std::numeric_limits<std::int64_t>::min()); },
         "-9223372036854775808"},
        {"signed 16", [] { return formatValues(static_cast<std::int16_t>(-1)); }, "-1"},
        {"uint8 as number", [] { return formatValues(std::uint8_t{0}, std::uint8_t{255}); }, "0 255"},
        {"int8 as number", [] { return formatValues(std::int8_t{-128}, static_cast<signed char>(65)); }, "-128 65"},
        {"unsigned char as number", [] { return formatValues(static_cast<unsigned char>(65)); }, "65"},
        {"plain char as character", [] { return formatValues(',', 'A'); }, ", A"},
        {"doubles", [] { return formatValues(0.1, 1e-7, 1234567.0, 0.5, 3.0); }, "0.1 1e-07 1.23457e+06 0.5 3"},
        {"more doubles", [] { return formatValues(100000.0, 1e6, 2.5e8, -0.0); }, "100000 1e+06 2.5e+08 -0"},
        {"float widened", [] { return formatValues(0.1f, 1e-7f); }, "0.1 1e-07"},
        {"nan and infinities",
         [] {
             return formatValues(std::numeric_limits<double>::quiet_NaN(),
                                 std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0),
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<float>::infinity());
         },
         "nan -nan inf -inf"},
        {"enum underlying value",
         [] { return formatValues(SmallCode::High, SignedCode::Low, PlainSeven, CharBacked::Comma); },
         "200 -5 7 44"},
        {"enums with own text form", [] { return formatValues(printable::Mode::Fast, printable::LegacyOne); },
         "fast-mode legacy-one"},
        {"record with own text form", [] { return formatValues(printable::Point{2, -3}); }, "(2;-3)"},
        {"texts unchanged",
         [] { return formatValues(std::string("a \"quoted\" b"), std::string_view("x y"), "lit"); },
         "a \"quoted\" b x y lit"},
        {"null C string prints nothing", [&] { return formatValues(nullText, 1); }, " 1"},
        {"literal message then sizes",
         [] { return formatValues("thumbnail slot construction overflow", std::size_t{7}, std::size_t{8}); },
         "thumbnail slot construction overflow 7 8"},
        {"null addresses", [] { return formatValues(static_cast<const int*>(nullptr), nullptr); }, "0 0"},
        {"address in lower-case hex", [] { return formatValues(static_cast<const void*>(&object)); },
         hexAddress(&object)},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(c.format(), c.expected) << c.name;
    }
    EXPECT_EQ(hexAddress(&object).rfind("0x", 0), 0U);
}

// The operand lists that the alignment support and SfM checks report with,
// and the exact texts a reader of a failure report sees for them.
TEST(RassertFormatValues, OperandListsOfTheAlignmentChecks) {
    const std::vector<FormatCase> cases = {
        {"bool pair", [] { return formatValues(true, false); }, "1 0"},
        {"text and int", [] { return formatValues(std::string("fine"), 3); }, "fine 3"},
        {"empty text keeps its place", [] { return formatValues(std::string(), 3); }, " 3"},
        {"int, u64, int", [] { return formatValues(-1, std::uint64_t{42}, 7); }, "-1 42 7"},
        {"u64, int, u64", [] { return formatValues(std::uint64_t{12}, -1, std::uint64_t{9}); }, "12 -1 9"},
        {"two u64 and two doubles",
         [] { return formatValues(std::uint64_t{4}, std::uint64_t{5}, 0.25, 0.00000001); }, "4 5 0.25 1e-08"},
        {"small doubles", [] { return formatValues(0.1, 1e-12, 1.5, 1234567.0); }, "0.1 1e-12 1.5 1.23457e+06"},
        {"two texts, unsigned int, u64",
         [] { return formatValues(std::string("a"), std::string("b"), 3U, std::uint64_t{4}); }, "a b 3 4"},
        {"largest unsigned int", [] { return formatValues(4294967295U); }, "4294967295"},
        {"five long longs", [] { return formatValues(1LL, -2LL, 3LL, -4LL, 5LL); }, "1 -2 3 -4 5"},
        {"seven ints", [] { return formatValues(0, 1, 2, 3, 4, 5, 6); }, "0 1 2 3 4 5 6"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(c.format(), c.expected) << c.name;
    }
    const auto raised = [](auto... operands) {
        try {
            kestrivan::base::rassert::detail::raiseWithValues("condition", 1, "file", 2, "function", operands...);
        } catch (const RuntimeAssertError& error) {
            return error.message();
        }
        return std::string("not raised");
    };
    EXPECT_EQ(raised(5, 3), "5 3");
    EXPECT_EQ(raised(2, std::uint64_t{10}, std::uint64_t{11}), "2 10 11");
    EXPECT_EQ(raised(), "");
}

// Grouping digits and a decimal comma, as some user locales do.
struct GroupingCommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
    std::string do_truename() const override { return "yes"; }
};

TEST(RassertFormatValues, IgnoresTheGlobalLocale) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingCommaPunct));
    std::string text;
    try {
        text = formatValues(1234567, std::uint64_t{9876543210ULL}, 0.5, 1234567.0, true);
    } catch (...) {
        std::locale::global(previous);
        throw;
    }
    std::locale::global(previous);
    EXPECT_EQ(text, "1234567 9876543210 0.5 1.23457e+06 1");
}

struct CopyCounted {
    static inline int copies = 0;
    CopyCounted() = default;
    CopyCounted(const CopyCounted&) { ++copies; }
    CopyCounted& operator=(const CopyCounted&) = delete;
};
std::ostream& operator<<(std::ostream& os, const CopyCounted&) { return os << "counted"; }

TEST(RassertFormatValues, NeverCopiesOperands) {
    CopyCounted::copies = 0;
    const CopyCounted value;
    try {
        RASSERT(false, value, value);
        FAIL() << "check did not throw";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "counted counted");
    }
    EXPECT_EQ(CopyCounted::copies, 0);
}

struct TextCase {
    const char* name;
    std::string_view condition;
    std::uint64_t code;
    const char* file;
    std::int32_t line;
    const char* function;
    std::string_view message;
    std::string expected;
};

TEST(RuntimeAssertErrorText, FollowsTheFixedLayout) {
    const std::vector<TextCase> cases = {
        {"operands", "a < b", 12345, "source/x.cpp", 7, "run", "0 3",
         "rassert failed code=12345 condition=\"a < b\" file=source/x.cpp line=7 function=run message=\"0 3\""},
        {"no message", "ok", 1, "f.cpp", 2, "g", "", "rassert failed code=1 condition=\"ok\" file=f.cpp line=2 function=g"},
        {"blank message", "ok", 1, "f.cpp", 2, "g", " ",
         "rassert failed code=1 condition=\"ok\" file=f.cpp line=2 function=g message=\" \""},
        {"null file and function", "c", 0, nullptr, 3, nullptr, "", "rassert failed code=0 condition=\"c\" file= line=3 function="},
        {"null function before message", "c", 0, "f", 3, nullptr, "m",
         "rassert failed code=0 condition=\"c\" file=f line=3 function= message=\"m\""},
        {"high bit code stays unsigned", "c", 0x8000000000000000ULL, "f", 1, "g", "",
         "rassert failed code=9223372036854775808 condition=\"c\" file=f line=1 function=g"},
        {"largest code", "c", std::numeric_limits<std::uint64_t>::max(), "f", 1, "g", "",
         "rassert failed code=18446744073709551615 condition=\"c\" file=f line=1 function=g"},
        {"quotes in condition copied", "name == \"x\"", 5, "f", 1, "g", "",
         "rassert failed code=5 condition=\"name == \"x\"\" file=f line=1 function=g"},
        {"negative line", "c", 5, "f", -12, "g", "", "rassert failed code=5 condition=\"c\" file=f line=-12 function=g"},
    };
    for (const TextCase& c : cases) {
        try {
            throwRuntimeAssert(c.condition, c.code, c.file, c.line, c.function, c.message);
            ADD_FAILURE() << c.name << ": did not throw";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
            EXPECT_EQ(error.condition(), c.condition) << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name;
            EXPECT_EQ(error.file(), c.file != nullptr ? c.file : "") << c.name;
            EXPECT_EQ(error.line(), c.line) << c.name;
            EXPECT_EQ(error.function(), c.function != nullptr ? c.function : "") << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

TEST(RuntimeAssertErrorText, IsACopyableRuntimeError) {
    const RuntimeAssertError original("c", 9, "f", 1, "g", "m");
    const RuntimeAssertError copy = original;
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_EQ(copy.message(), "m");
    const std::runtime_error& base = copy;
    EXPECT_EQ(std::string(base.what()).rfind("rassert failed code=9 ", 0), 0U);
}

// Catches the check's exception as the task boundaries do (by base class).
template <typename Fn>
RuntimeAssertError captureFailure(Fn&& fn) {
    try {
        fn();
    } catch (const RuntimeAssertError& error) {
        return error;
    }
    ADD_FAILURE() << "check did not fail";
    return RuntimeAssertError("", 0, "", 0, "", "");
}

#define KESTRIVAN_TEST_LIMIT 10

struct Constructed {
    explicit Constructed(int value) { RASSERT(value > 0, "value must be positive", value); }
};

TEST(RassertCheck, ReportsTheSiteOfAFailure) {
    const int count = 12;
    const std::size_t limit = 3;
    const int expectedLine = __LINE__ + 1;
    const auto error = captureFailure([&] { RASSERT(count <= static_cast<int>(limit), "too many", count, limit); });
    EXPECT_EQ(error.condition(), "count <= static_cast<int>(limit)");
    EXPECT_EQ(error.file(), "tests/base/rassert_test.cpp");  // source-root relative, whatever the build folder
    EXPECT_EQ(error.line(), expectedLine);
    EXPECT_EQ(error.function(), "operator()");
    EXPECT_EQ(error.message(), "too many 12 3");

    const std::regex reportedCode("rassert failed code=([0-9]+) ");
    std::cmatch match;
    ASSERT_TRUE(std::regex_search(error.what(), match, reportedCode));
    EXPECT_EQ(match[1].str(), std::to_string(error.code()));
}

TEST(RassertCheck, NamesTheBareEnclosingFunction) {
    try {
        RASSERT(1 + 1 == 3);
        FAIL();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.function(), "TestBody");
        EXPECT_EQ(error.message(), "");
        EXPECT_EQ(std::string(error.what()).find("message="), std::string::npos);
    }
    EXPECT_EQ(captureFailure([] { Constructed bad(-1); }).function(), "Constructed");
}

TEST(RassertCheck, StringisesTheConditionAsWritten) {
    const int value = 11;
    EXPECT_EQ(captureFailure([&] { RASSERT(value < KESTRIVAN_TEST_LIMIT, value); }).condition(),
              "value < KESTRIVAN_TEST_LIMIT");
    EXPECT_EQ(captureFailure([&] { RASSERT((std::is_same_v<int, long>), value); }).condition(),
              "(std::is_same_v<int, long>)");
}

TEST(RassertCheck, EvaluatesConditionOnceAndOperandsOnlyOnFailure) {
    int conditionEvaluations = 0;
    int operandEvaluations = 0;
    const auto operand = [&operandEvaluations] { return ++operandEvaluations; };
    RASSERT(++conditionEvaluations == 1, operand());
    EXPECT_EQ(conditionEvaluations, 1);
    EXPECT_EQ(operandEvaluations, 0);
    (void)captureFailure([&] { RASSERT(++conditionEvaluations == 1, operand(), operand()); });
    EXPECT_EQ(conditionEvaluations, 2);
    EXPECT_EQ(operandEvaluations, 2);
}

TEST(RassertCheck, ExplicitSiteCodeIsUsedUnchanged) {
    const auto error = captureFailure([] { RASSERT_SITE(9112201001708260029ULL, false, 0U); });
    EXPECT_EQ(error.code(), 9112201001708260029ULL);
    EXPECT_EQ(error.condition(), "false");
    EXPECT_EQ(error.message(), "0");
}

std::uint64_t failingCodeAt(int which) {
    try {
        if (which == 0) {
            RASSERT(which < 0);
        } else {
            RASSERT(which < 0);
        }
    } catch (const RuntimeAssertError& error) {
        return error.code();
    }
    return 0;
}

TEST(RassertCheck, SiteCodesAreFixedPerSite) {
    // The same site reports the same code every time it fails.
    std::uint64_t first = 0;
    for (int i = 0; i < 3; ++i) {
        const auto error = captureFailure([] { RASSERT(false); });
        if (i == 0) {
            first = error.code();
        }
        EXPECT_EQ(error.code(), first);
        // Derived at compile time from the relative file, line and condition.
        EXPECT_EQ(error.code(), siteCode(error.file(), error.line(), error.condition()));
    }
    // Same condition on another line: another code.
    EXPECT_NE(failingCodeAt(0), failingCodeAt(1));
    EXPECT_NE(failingCodeAt(0), 0U);
}

TEST(RassertCheck, SiteCodeDependsOnFileLineAndCondition) {
    constexpr auto base = siteCode("source/base/a.cpp", 10, "x > 0");
    static_assert(base == siteCode("source/base/a.cpp", 10, "x > 0"));
    EXPECT_NE(base, siteCode("source/base/b.cpp", 10, "x > 0"));
    EXPECT_NE(base, siteCode("source/base/a.cpp", 11, "x > 0"));
    EXPECT_NE(base, siteCode("source/base/a.cpp", 10, "x >= 0"));
    // A compiler cache may hand the compiler "../source/..." instead of the
    // mapped absolute path; the file and the code stay the same.
    using kestrivan::base::rassert::detail::compileTimeSiteCode;
    using kestrivan::base::rassert::detail::sourceRelativeFile;
    static_assert(std::string_view(sourceRelativeFile("../../source/base/a.cpp")) == "source/base/a.cpp");
    static_assert(std::string_view(sourceRelativeFile("./source/base/a.cpp")) == "source/base/a.cpp");
    static_assert(std::string_view(sourceRelativeFile("source/../a.cpp")) == "source/../a.cpp");
    static_assert(compileTimeSiteCode("../source/base/a.cpp", 10, "x > 0") == base);
    // File and condition are kept apart: moving characters between them changes the code.
    EXPECT_NE(siteCode("ab", 1, "c"), siteCode("a", 1, "bc"));
}

// The names a compiler may be handed for one file, depending on where the
// tree is checked out, where it is built and how a compiler cache rewrites
// the paths.
struct FileForm {
    const char* what;
    const char* file;
    const char* expected;
};
constexpr FileForm kFileForms[] = {
    {"absolute, prefix map not applied", "/abs/checkout/source/base/x.cpp", "source/base/x.cpp"},
    {"relative to a build folder inside the checkout", "../source/base/x.cpp", "source/base/x.cpp"},
    {"cache base folder above the checkout", "src/source/base/x.cpp", "source/base/x.cpp"},
    {"base folder above, build folder beside the checkout", "../src/source/base/x.cpp", "source/base/x.cpp"},
    {"prefix map applied", "source/base/x.cpp", "source/base/x.cpp"},
    {"dot folder", "./source/base/x.cpp", "source/base/x.cpp"},
    {"checkout inside a folder named like a root", "/home/u/tests/kv/source/base/x.cpp", "source/base/x.cpp"},
    {"test file", "/abs/source/kv/tests/base/x_test.cpp", "tests/base/x_test.cpp"},
    {"benchmark", "../bench/io/x.cpp", "bench/io/x.cpp"},
    {"root name only as the end of a folder name", "/abs/mysource/x.cpp", "/abs/mysource/x.cpp"},
    {"outside the tree", "../generated/x.cpp", "generated/x.cpp"},
};
constexpr std::size_t kFileFormCount = sizeof(kFileForms) / sizeof(kFileForms[0]);

// Evaluated at compile time, as at the check sites.
consteval std::array<std::string_view, kFileFormCount> normalisedFileForms() {
    std::array<std::string_view, kFileFormCount> texts{};
    for (std::size_t i = 0; i < kFileFormCount; ++i) {
        texts[i] = kestrivan::base::rassert::detail::sourceRelativeFile(kFileForms[i].file);
    }
    return texts;
}

consteval std::array<std::uint64_t, kFileFormCount> fileFormSiteCodes() {
    std::array<std::uint64_t, kFileFormCount> codes{};
    for (std::size_t i = 0; i < kFileFormCount; ++i) {
        codes[i] = kestrivan::base::rassert::detail::compileTimeSiteCode(kFileForms[i].file, 10, "x > 0");
    }
    return codes;
}

TEST(RassertCheck, FileTextIsRelativeToTheSourceRootWhereverTheTreeIsBuilt) {
    constexpr auto texts = normalisedFileForms();
    constexpr auto codes = fileFormSiteCodes();
    for (std::size_t i = 0; i < kFileFormCount; ++i) {
        EXPECT_EQ(texts[i], kFileForms[i].expected) << kFileForms[i].what;
        EXPECT_EQ(codes[i], siteCode(kFileForms[i].expected, 10, "x > 0")) << kFileForms[i].what;
    }
    // Every form of the one source file has the one code.
    EXPECT_EQ(codes[0], codes[2]);
    EXPECT_EQ(codes[0], codes[4]);
}

RuntimeAssertError failUnderAbsoluteName();
RuntimeAssertError failUnderBuildRelativeName();
RuntimeAssertError failUnderCacheBaseName();
RuntimeAssertError failUnderMappedName();

// Failing checks in files that the compiler was handed under different names
// (set with #line at the end of this file) report one file text and one code.
TEST(RassertCheck, ReportedFileAndCodeDoNotDependOnTheNameTheCompilerWasGiven) {
    const RuntimeAssertError errors[] = {failUnderAbsoluteName(), failUnderBuildRelativeName(),
                                         failUnderCacheBaseName(), failUnderMappedName()};
    for (const RuntimeAssertError& error : errors) {
        EXPECT_EQ(error.file(), "source/base/x.cpp") << error.what();
        EXPECT_EQ(error.line(), 9001);
        EXPECT_EQ(error.code(), errors[3].code()) << error.what();
        EXPECT_EQ(error.code(), siteCode("source/base/x.cpp", 9001, "false")) << error.what();
        EXPECT_NE(std::string(error.what()).find(" file=source/base/x.cpp line=9001 "), std::string::npos)
            << error.what();
    }
}

}  // namespace

// Each helper below is compiled under another file name; nothing may follow
// them in this file.
namespace {
#line 9000 "/abs/checkout/source/base/x.cpp"
RuntimeAssertError failUnderAbsoluteName() {
    return captureFailure([] { RASSERT(false); });
}
#line 9000 "../source/base/x.cpp"
RuntimeAssertError failUnderBuildRelativeName() {
    return captureFailure([] { RASSERT(false); });
}
#line 9000 "src/source/base/x.cpp"
RuntimeAssertError failUnderCacheBaseName() {
    return captureFailure([] { RASSERT(false); });
}
#line 9000 "source/base/x.cpp"
RuntimeAssertError failUnderMappedName() {
    return captureFailure([] { RASSERT(false); });
}
}  // namespace
