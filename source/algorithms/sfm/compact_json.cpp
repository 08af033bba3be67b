#include "algorithms/sfm/compact_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kestrivan::algorithms::sfm::json {
namespace {

std::string errorText(const std::string& code, const std::string& detail) {
    return detail.empty() ? code : code + ": " + detail;
}

// Length of the UTF-8 sequence that starts at `at`, or 0 when it is not a
// well-formed sequence (overlong forms, surrogates and values above U+10FFFF
// are rejected, as RFC 3629 requires).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        if (lead == 0xE0U) {
            low = 0xA0U;
        } else if (lead == 0xEDU) {
            high = 0x9FU;
        }
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        if (lead == 0xF0U) {
            low = 0x90U;
        } else if (lead == 0xF4U) {
            high = 0x8FU;
        }
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char lo = i == 1 ? low : 0x80U;
        const unsigned char hi = i == 1 ? high : 0xBFU;
        if (next < lo || next > hi) {
            return 0;
        }
    }
    return length;
}

void appendUtf8(std::string& out, std::uint32_t codepoint) {
    if (codepoint < 0x80U) {
        out.push_back(static_cast<char>(codepoint));
    } else if (codepoint < 0x800U) {
        out.push_back(static_cast<char>(0xC0U | (codepoint >> 6U)));
        out.push_back(static_cast<char>(0x80U | (codepoint & 0x3FU)));
    } else if (codepoint < 0x10000U) {
        out.push_back(static_cast<char>(0xE0U | (codepoint >> 12U)));
        out.push_back(static_cast<char>(0x80U | ((codepoint >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (codepoint & 0x3FU)));
    } else {
        out.push_back(static_cast<char>(0xF0U | (codepoint >> 18U)));
        out.push_back(static_cast<char>(0x80U | ((codepoint >> 12U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | ((codepoint >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (codepoint & 0x3FU)));
    }
}

class Parser {
public:
    Parser(std::string_view text, const JsonParseLimits& limits) : text_(text), limits_(limits) {}

    JsonValue document() {
        skipSpace();
        JsonValue value = parseValue(0);
        skipSpace();
        if (at_ != text_.size()) {
            fail("JSON_SYNTAX_ERROR", "text after the value");
        }
        return value;
    }

private:
    [[noreturn]] void fail(const char* code, const std::string& what) const {
        throw JsonError(code, what + " at byte " + std::to_string(at_));
    }

    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }

    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    void expectLiteral(std::string_view literal) {
        if (text_.substr(at_, literal.size()) != literal) {
            fail("JSON_SYNTAX_ERROR", "unexpected character");
        }
        at_ += literal.size();
    }

    JsonValue parseValue(std::size_t depth) {
        if (++values_ > limits_.maximum_values) {
            fail("JSON_TOO_MANY_VALUES", "more than " + std::to_string(limits_.maximum_values) + " values");
        }
        if (atEnd()) {
            fail("JSON_SYNTAX_ERROR", "unexpected end of text");
        }
        switch (peek()) {
        case '{': return parseObject(depth + 1);
        case '[': return parseArray(depth + 1);
        case '"': return JsonValue::makeString(parseString());
        case 't': expectLiteral("true"); return JsonValue::makeBoolean(true);
        case 'f': expectLiteral("false"); return JsonValue::makeBoolean(false);
        case 'n': expectLiteral("null"); return JsonValue{};
        default: break;
        }
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            return parseNumber();
        }
        fail("JSON_SYNTAX_ERROR", "unexpected character");
    }

    void enter(std::size_t depth) const {
        if (depth > limits_.maximum_depth) {
            fail("JSON_NESTING_TOO_DEEP", "more than " + std::to_string(limits_.maximum_depth) + " levels");
        }
    }

    JsonValue parseObject(std::size_t depth) {
        enter(depth);
        ++at_;
        JsonValue object = JsonValue::makeObject();
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++at_;
            return object;
        }
        while (true) {
            skipSpace();
            if (atEnd() || peek() != '"') {
                fail("JSON_SYNTAX_ERROR", "expected a member name");
            }
            std::string key = parseString();
            skipSpace();
            if (atEnd() || peek() != ':') {
                fail("JSON_SYNTAX_ERROR", "expected ':'");
            }
            ++at_;
            skipSpace();
            JsonValue value = parseValue(depth);
            if (object.find(key) != nullptr) {
                fail("JSON_DUPLICATE_KEY", "member \"" + key + "\" repeated");
            }
            object.set(std::move(key), std::move(value));
            skipSpace();
            if (atEnd()) {
                fail("JSON_SYNTAX_ERROR", "unterminated object");
            }
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() == '}') {
                ++at_;
                return object;
            }
            fail("JSON_SYNTAX_ERROR", "expected ',' or '}'");
        }
    }

    JsonValue parseArray(std::size_t depth) {
        enter(depth);
        ++at_;
        JsonValue array = JsonValue::makeArray();
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++at_;
            return array;
        }
        while (true) {
            skipSpace();
            array.items.push_back(parseValue(depth));
            skipSpace();
            if (atEnd()) {
                fail("JSON_SYNTAX_ERROR", "unterminated array");
            }
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() == ']') {
                ++at_;
                return array;
            }
            fail("JSON_SYNTAX_ERROR", "expected ',' or ']'");
        }
    }

    std::uint32_t hexQuad() {
        if (text_.size() - at_ < 4) {
            fail("JSON_SYNTAX_ERROR", "short \\u escape");
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4U;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                fail("JSON_SYNTAX_ERROR", "bad \\u escape");
            }
        }
        return value;
    }

    std::string parseString() {
        ++at_;  // opening quote
        std::string out;
        while (true) {
            if (atEnd()) {
                fail("JSON_SYNTAX_ERROR", "unterminated string");
            }
            const auto byte = static_cast<unsigned char>(peek());
            if (byte == '"') {
                ++at_;
                return out;
            }
            if (byte < 0x20U) {
                fail("JSON_SYNTAX_ERROR", "control character in a string");
            }
            if (byte == '\\') {
                ++at_;
                if (atEnd()) {
                    fail("JSON_SYNTAX_ERROR", "unterminated string");
                }
                const char escape = text_[at_++];
                switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t codepoint = hexQuad();
                    if (codepoint >= 0xDC00U && codepoint <= 0xDFFFU) {
                        fail("JSON_INVALID_UTF8", "lone low surrogate");
                    }
                    if (codepoint >= 0xD800U && codepoint <= 0xDBFFU) {
                        if (text_.substr(at_, 2) != "\\u") {
                            fail("JSON_INVALID_UTF8", "lone high surrogate");
                        }
                        at_ += 2;
                        const std::uint32_t low = hexQuad();
                        if (low < 0xDC00U || low > 0xDFFFU) {
                            fail("JSON_INVALID_UTF8", "bad surrogate pair");
                        }
                        codepoint = 0x10000U + ((codepoint - 0xD800U) << 10U) + (low - 0xDC00U);
                    }
                    appendUtf8(out, codepoint);
                    break;
                }
                default: fail("JSON_SYNTAX_ERROR", "unknown escape");
                }
                continue;
            }
            const std::size_t length = utf8SequenceLength(text_, at_);
            if (length == 0) {
                fail("JSON_INVALID_UTF8", "malformed UTF-8 in a string");
            }
            out.append(text_.substr(at_, length));
            at_ += length;
        }
    }

    JsonValue parseNumber() {
        const std::size_t start = at_;
        const auto digits = [this] {
            const std::size_t first = at_;
            while (!atEnd() && peek() >= '0' && peek() <= '9') {
                ++at_;
            }
            return at_ - first;
        };
        if (peek() == '-') {
            ++at_;
        }
        if (atEnd()) {
            fail("JSON_SYNTAX_ERROR", "bad number");
        }
        if (peek() == '0') {
            ++at_;
        } else if (digits() == 0) {
            fail("JSON_SYNTAX_ERROR", "bad number");
        }
        bool integral = true;
        if (!atEnd() && peek() == '.') {
            ++at_;
            integral = false;
            if (digits() == 0) {
                fail("JSON_SYNTAX_ERROR", "bad number");
            }
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            integral = false;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++at_;
            }
            if (digits() == 0) {
                fail("JSON_SYNTAX_ERROR", "bad number");
            }
        }
        const std::string_view literal = text_.substr(start, at_ - start);
        if (integral) {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
            if (error == std::errc() && end == literal.data() + literal.size()) {
                return JsonValue::makeInteger(value);
            }
            // Too large for 64 bits: kept as a real number below.
        }
        double value = 0.0;
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (error == std::errc::result_out_of_range) {
            if (overflows(literal)) {
                fail("JSON_NUMBER_NOT_FINITE", "number too large for double precision");
            }
            // Below the smallest subnormal: zero with the literal's sign.
            return JsonValue::makeReal(literal.front() == '-' ? -0.0 : 0.0);
        }
        if (error != std::errc() || end != literal.data() + literal.size() || !std::isfinite(value)) {
            fail("JSON_NUMBER_NOT_FINITE", "number not representable");
        }
        return JsonValue::makeReal(value);
    }

    // Whether a literal that double precision cannot hold is too large (rather
    // than too small): the decimal exponent of its first non-zero digit.
    static bool overflows(std::string_view literal) {
        std::size_t i = literal.front() == '-' ? 1 : 0;
        long long position = 0;  // decimal exponent of the first significant digit
        bool seenSignificant = false;
        long long integerDigits = 0;
        for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
            if (seenSignificant || literal[i] != '0') {
                seenSignificant = true;
                ++integerDigits;
            }
        }
        if (seenSignificant) {
            position = integerDigits - 1;
        } else if (i < literal.size() && literal[i] == '.') {
            long long leadingZeros = 0;
            for (++i; i < literal.size() && literal[i] == '0'; ++i) {
                ++leadingZeros;
            }
            if (i >= literal.size() || literal[i] < '1' || literal[i] > '9') {
                return false;  // zero
            }
            position = -(leadingZeros + 1);
        } else {
            return false;
        }
        const std::size_t e = literal.find_first_of("eE");
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::size_t j = e + 1;
            const bool negative = j < literal.size() && literal[j] == '-';
            if (j < literal.size() && (literal[j] == '+' || literal[j] == '-')) {
                ++j;
            }
            for (; j < literal.size(); ++j) {
                exponent = std::min<long long>(exponent * 10 + (literal[j] - '0'), 1000000000LL);
            }
            if (negative) {
                exponent = -exponent;
            }
        }
        return position + exponent > 0;
    }

    std::string_view text_;
    JsonParseLimits limits_;
    std::size_t at_ = 0;
    std::size_t values_ = 0;
};

void writeString(std::string& out, const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t at = 0; at < value.size();) {
        const auto byte = static_cast<unsigned char>(value[at]);
        const std::size_t length = utf8SequenceLength(value, at);
        if (length == 0) {
            throw JsonError("JSON_INVALID_UTF8", "string byte " + std::to_string(at));
        }
        if (length > 1) {
            out.append(value, at, length);
            at += length;
            continue;
        }
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20U) {
                out += "\\u00";
                out.push_back(kHex[byte >> 4U]);
                out.push_back(kHex[byte & 0x0FU]);
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
        ++at;
    }
    out.push_back('"');
}

// Shortest round-trip digits d1..dk with value 0.d1..dk x 10^n, laid out
// like %g: plain when -4 < n <= 15, else d.dddde+XX with at least two
// exponent digits; whole plain values end in ".0".
void writeReal(std::string& out, double value) {
    if (!std::isfinite(value)) {
        throw JsonError("JSON_NUMBER_NOT_FINITE", "real number");
    }
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    char buffer[64];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    const std::string_view exponentText = scientific.substr(e + 1);
    std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                    exponentText.data() + exponentText.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    constexpr int kMinExp = -4;
    constexpr int kMaxExp = 15;
    if (k <= n && n <= kMaxExp) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxExp) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (kMinExp < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        const int shown = n - 1;
        out.push_back('e');
        out.push_back(shown < 0 ? '-' : '+');
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10) {
            out.push_back('0');
        }
        out += std::to_string(magnitude);
    }
}

void write(std::string& out, const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Boolean: out += value.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Integer: out += std::to_string(value.integer); return;
    case JsonValue::Kind::Real: writeReal(out, value.real); return;
    case JsonValue::Kind::String: writeString(out, value.text); return;
    case JsonValue::Kind::Array:
        out.push_back('[');
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (i != 0) {
                out.push_back(',');
            }
            write(out, value.items[i]);
        }
        out.push_back(']');
        return;
    case JsonValue::Kind::Object:
        out.push_back('{');
        for (std::size_t i = 0; i < value.members.size(); ++i) {
            if (i != 0) {
                out.push_back(',');
            }
            writeString(out, value.members[i].first);
            out.push_back(':');
            write(out, value.members[i].second);
        }
        out.push_back('}');
        return;
    }
}

}  // namespace

JsonError::JsonError(std::string code, const std::string& detail)
    : std::invalid_argument(errorText(code, detail)), code_(std::move(code)) {}

JsonValue JsonValue::makeBoolean(bool value) {
    JsonValue result;
    result.kind = Kind::Boolean;
    result.boolean = value;
    return result;
}

JsonValue JsonValue::makeInteger(std::int64_t value) {
    JsonValue result;
    result.kind = Kind::Integer;
    result.integer = value;
    return result;
}

JsonValue JsonValue::makeReal(double value) {
    JsonValue result;
    result.kind = Kind::Real;
    result.real = value;
    return result;
}

JsonValue JsonValue::makeString(std::string value) {
    JsonValue result;
    result.kind = Kind::String;
    result.text = std::move(value);
    return result;
}

JsonValue JsonValue::makeArray(std::vector<JsonValue> values) {
    JsonValue result;
    result.kind = Kind::Array;
    result.items = std::move(values);
    return result;
}

JsonValue JsonValue::makeObject() {
    JsonValue result;
    result.kind = Kind::Object;
    return result;
}

const JsonValue* JsonValue::find(std::string_view key) const {
    const auto at = std::lower_bound(members.begin(), members.end(), key,
                                     [](const auto& member, std::string_view k) { return member.first < k; });
    return at != members.end() && at->first == key ? &at->second : nullptr;
}

void JsonValue::set(std::string key, JsonValue value) {
    const auto at = std::lower_bound(members.begin(), members.end(), key,
                                     [](const auto& member, const std::string& k) { return member.first < k; });
    if (at != members.end() && at->first == key) {
        at->second = std::move(value);
    } else {
        members.emplace(at, std::move(key), std::move(value));
    }
}

const char* jsonKindName(JsonValue::Kind kind) {
    switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return "boolean";
    case JsonValue::Kind::Integer: return "integer";
    case JsonValue::Kind::Real: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
    }
    return "invalid";
}

JsonValue parseJson(std::string_view text, const JsonParseLimits& limits) {
    if (text.size() > limits.maximum_bytes) {
        throw JsonError("JSON_DOCUMENT_TOO_LARGE",
                        std::to_string(text.size()) + " bytes, limit " + std::to_string(limits.maximum_bytes));
    }
    return Parser(text, limits).document();
}

std::string dumpCompactJson(const JsonValue& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace kestrivan::algorithms::sfm::json
