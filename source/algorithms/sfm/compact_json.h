#pragma once

// A small JSON value with a strict, bounded parser and a compact writer, for
// the few JSON documents of the SfM code (no JSON library is linked here).
//
// The writer's text is stable, because fingerprints are taken over it:
// object members in ascending byte order of their keys, no white space,
// integers in decimal, real numbers in their shortest round-trip digits laid
// out like printf's %g with at most 15 integer digits and a ".0" on whole
// values (4000.0, 0.1, 1e-05, 1.5e+16), strings as UTF-8 with only '"', '\\'
// and control characters escaped (\b \t \n \f \r, else \u00XX).
//
// Documents from outside are untrusted: the parser never crashes on them. It
// rejects by JsonError with one upper-snake code: oversized text, nesting too
// deep, too many values, bad syntax, invalid UTF-8, a repeated object key, or a number that is
// not finite in double precision.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrivan::algorithms::sfm::json {

class JsonError : public std::invalid_argument {
public:
    // what() is the code, then ": " and the detail when there is one.
    JsonError(std::string code, const std::string& detail);
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Real, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;  // Kind::Integer: a literal without fraction or exponent that fits
    double real = 0.0;         // Kind::Real
    std::string text;          // Kind::String
    std::vector<JsonValue> items;
    // Kind::Object: ascending by key bytes, keys unique.
    std::vector<std::pair<std::string, JsonValue>> members;

    static JsonValue makeBoolean(bool value);
    static JsonValue makeInteger(std::int64_t value);
    static JsonValue makeReal(double value);
    static JsonValue makeString(std::string value);
    static JsonValue makeArray(std::vector<JsonValue> values = {});
    static JsonValue makeObject();

    // Object member by key, or null when absent (or when this is no object).
    const JsonValue* find(std::string_view key) const;
    // Adds or replaces a member of an object, keeping the key order.
    void set(std::string key, JsonValue value);
};

// "null", "boolean", "integer", "number", "string", "array", "object".
const char* jsonKindName(JsonValue::Kind kind);

// A parsed value takes far more memory than its text, so the number of
// values is bounded as well as the text.
struct JsonParseLimits {
    std::size_t maximum_bytes = std::size_t{64} << 20U;
    std::size_t maximum_depth = 32;  // nested arrays and objects
    std::size_t maximum_values = 2000000;
};

// One JSON text (RFC 8259) with optional white space around it. Codes:
// "JSON_DOCUMENT_TOO_LARGE", "JSON_NESTING_TOO_DEEP", "JSON_TOO_MANY_VALUES", "JSON_SYNTAX_ERROR",
// "JSON_INVALID_UTF8", "JSON_DUPLICATE_KEY", "JSON_NUMBER_NOT_FINITE".
JsonValue parseJson(std::string_view text, const JsonParseLimits& limits = {});

// The compact text described above. A string that is not valid UTF-8 raises
// "JSON_INVALID_UTF8", a real number that is not finite "JSON_NUMBER_NOT_FINITE".
std::string dumpCompactJson(const JsonValue& value);

}  // namespace kestrivan::algorithms::sfm::json
