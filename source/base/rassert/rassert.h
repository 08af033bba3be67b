#pragma once

// Runtime checks that stay on in optimised builds.
//
//   RASSERT(count <= limit, "too many entries", count, limit);
//   RASSERT_SITE(1234567890123ULL, ready, "pipeline not ready");
//
// A failing check throws RuntimeAssertError whose what() text is
//   rassert failed code=<code> condition="<cond>" file=<file> line=<line>
//   function=<function>[ message="<operands>"]
// (one line). The passing path costs only the test: formatting and throwing
// live in cold, never-returning functions, and operands are evaluated only
// when the check fails.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrivan::base::rassert {

class RuntimeAssertError : public std::runtime_error {
public:
    RuntimeAssertError(std::string condition, std::uint64_t code, std::string file, std::int32_t line,
                       std::string function, std::string message);

    const std::string& condition() const noexcept { return condition_; }
    std::uint64_t code() const noexcept { return code_; }
    const std::string& file() const noexcept { return file_; }
    std::int32_t line() const noexcept { return line_; }
    const std::string& function() const noexcept { return function_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string condition_;
    std::uint64_t code_;
    std::string file_;
    std::int32_t line_;
    std::string function_;
    std::string message_;
};

namespace detail {

// Site code: FNV-1a 64 over the source-root-relative file name, the line and
// the condition text. Check sites evaluate it at compile time (below), so it
// is the same whichever folder the tree is built in.
constexpr std::uint64_t siteCode(std::string_view file, std::int32_t line, std::string_view condition) {
    std::uint64_t hash = 14695981039346656037ULL;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    };
    for (const char c : file) {
        mix(static_cast<unsigned char>(c));
    }
    mix(0);
    const auto unsignedLine = static_cast<std::uint32_t>(line);
    for (int shift = 0; shift < 32; shift += 8) {
        mix(static_cast<unsigned char>((unsignedLine >> shift) & 0xFFU));
    }
    mix(0);
    for (const char c : condition) {
        mix(static_cast<unsigned char>(c));
    }
    return hash;
}

// The top-level folders of the tree whose files hold checks.
inline constexpr std::string_view kSourceRootFolders[] = {"source/", "tests/", "bench/", "tools/"};

// __FILE__ names the file as the compiler was handed it: relative to the
// source root thanks to -fmacro-prefix-map, but a compiler cache with a base
// folder rewrites paths relative to the build folder first, which gives
// "../source/..." or, with the base above the checkout, "<checkout>/source/..."
// that the prefix map no longer matches. The file field and the site code
// start at the last path component that names a top-level folder of the tree,
// so they are the same however and wherever the tree was built. (Folders
// inside the tree are therefore never named like those top-level folders.)
// A name without such a component only loses its leading "./" and "../".
consteval const char* sourceRelativeFile(const char* file) {
    const char* root = nullptr;
    for (const char* at = file; *at != '\0'; ++at) {
        if (at != file && at[-1] != '/') {
            continue;
        }
        for (const std::string_view folder : kSourceRootFolders) {
            std::size_t matched = 0;
            while (matched < folder.size() && at[matched] == folder[matched]) {
                ++matched;
            }
            if (matched == folder.size()) {
                root = at;
            }
        }
    }
    if (root != nullptr) {
        return root;
    }
    while (true) {
        if (file[0] == '.' && file[1] == '/') {
            file += 2;
        } else if (file[0] == '.' && file[1] == '.' && file[2] == '/') {
            file += 3;
        } else {
            return file;
        }
    }
}

consteval std::uint64_t compileTimeSiteCode(const char* file, std::int32_t line, std::string_view condition) {
    return siteCode(sourceRelativeFile(file), line, condition);
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void throwRuntimeAssert(std::string_view condition,
                                                                     std::uint64_t code,
                                                                     const char* file,
                                                                     std::int32_t line,
                                                                     const char* function,
                                                                     std::string_view message);

// Accumulates the printed operands. The stream behind it lives in the .cpp
// so that this header does not pull in <sstream>; it always uses the classic
// locale, whatever the global one is.
class ValueText {
public:
    ValueText();
    ~ValueText();
    ValueText(const ValueText&) = delete;
    ValueText& operator=(const ValueText&) = delete;

    void separator();
    void writeSigned(long long value);
    void writeUnsigned(unsigned long long value);
    void writeBool(bool value);
    void writeChar(char value);
    void writeDouble(double value);
    void writeLongDouble(long double value);
    void writeText(std::string_view value);
    void writeCString(const char* value);
    void writeAddress(const void* value);
    // For types that define their own operator<<.
    std::ostream& stream();
    std::string take();

private:
    struct Impl;
    Impl* impl_;
};

// Converts only to E itself, so `os << EnumProbe<E>{}` finds an operator<<
// written for E (by argument-dependent lookup in E's namespace) but none of
// the stream's integer or character inserters that E would otherwise reach by
// promotion.
template <typename E>
struct EnumProbe {
    template <typename To>
        requires std::is_same_v<To, E>
    operator To() const;
};

template <typename E>
concept EnumWithOwnTextForm =
    std::is_enum_v<E> && requires(std::ostream& os, EnumProbe<E> probe) { os << probe; };

template <typename T>
concept HasOwnTextForm = requires(std::ostream& os, const T& value) { os << value; };

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename Integer>
void writeInteger(ValueText& text, Integer value) {
    if constexpr (std::is_signed_v<Integer>) {
        text.writeSigned(static_cast<long long>(value));
    } else {
        text.writeUnsigned(static_cast<unsigned long long>(value));
    }
}

template <typename T>
void writeValue(ValueText& text, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        text.writeBool(value);
    } else if constexpr (std::is_same_v<V, char>) {
        text.writeChar(value);
    } else if constexpr (std::is_integral_v<V>) {
        // signed char, unsigned char, (u)int8_t and the wide character types
        // print as numbers like every other integer.
        writeInteger(text, value);
    } else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
        text.writeDouble(static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, long double>) {
        text.writeLongDouble(value);
    } else if constexpr (std::is_enum_v<V>) {
        if constexpr (EnumWithOwnTextForm<V>) {
            text.stream() << value;
        } else {
            writeInteger(text, static_cast<std::underlying_type_t<V>>(value));
        }
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
        text.writeAddress(nullptr);
    } else if constexpr (std::is_array_v<V> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>) {
        text.writeCString(value);
    } else if constexpr (std::is_pointer_v<V> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<V>>, char>) {
        text.writeCString(value);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        text.writeText(std::string_view(value));
    } else if constexpr (std::is_pointer_v<V> && std::is_function_v<std::remove_pointer_t<V>>) {
        text.writeAddress(reinterpret_cast<const void*>(value));
    } else if constexpr (std::is_pointer_v<V>) {
        text.writeAddress(const_cast<const void*>(static_cast<const volatile void*>(value)));
    } else if constexpr (HasOwnTextForm<V>) {
        text.stream() << value;
    } else {
        static_assert(kAlwaysFalse<V>, "runtime check operand has no printed form");
    }
}

template <typename... Values>
std::string formatValues(const Values&... values) {
    if constexpr (sizeof...(Values) == 0) {
        return std::string();
    } else {
        ValueText text;
        bool first = true;
        const auto one = [&text, &first](const auto& value) {
            if (!first) {
                text.separator();
            }
            first = false;
            writeValue(text, value);
        };
        (one(values), ...);
        return text.take();
    }
}

template <typename... Values>
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void raiseWithValues(std::string_view condition,
                                                                  std::uint64_t code,
                                                                  const char* file,
                                                                  std::int32_t line,
                                                                  const char* function,
                                                                  const Values&... values) {
    if constexpr (sizeof...(Values) == 0) {
        throwRuntimeAssert(condition, code, file, line, function, std::string_view());
    } else {
        const std::string message = formatValues(values...);
        throwRuntimeAssert(condition, code, file, line, function, message);
    }
}

}  // namespace detail
}  // namespace kestrivan::base::rassert

// The condition may not contain an unparenthesised top-level comma; wrap
// template argument lists in parentheses: RASSERT((matches<T, N>(f)), ...).
// The condition text is stringised here, before any macro inside it expands.
#define RASSERT_SITE(code, cond, ...) KESTRIVAN_RASSERT_CHECK_(code, cond, #cond __VA_OPT__(, ) __VA_ARGS__)

#define RASSERT(cond, ...)                                                                         \
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(                      \
                                 __FILE__, static_cast<std::int32_t>(__LINE__), #cond),            \
                             cond, #cond __VA_OPT__(, ) __VA_ARGS__)

#define KESTRIVAN_RASSERT_CHECK_(code, cond, text, ...)                                            \
    do {                                                                                           \
        if (!static_cast<bool>(cond)) [[unlikely]] {                                               \
            ::kestrivan::base::rassert::detail::raiseWithValues(                                   \
                text, static_cast<std::uint64_t>(code),                                             \
                ::kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__),                   \
                static_cast<std::int32_t>(__LINE__),                                               \
                __func__ __VA_OPT__(, ) __VA_ARGS__);                                              \
        }                                                                                          \
    } while (false)
