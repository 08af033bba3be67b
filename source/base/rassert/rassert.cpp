#include "base/rassert/rassert.h"

#include <cstdint>
#include <locale>
#include <sstream>

namespace kestrivan::base::rassert {
namespace {

std::string composeText(std::string_view condition, std::uint64_t code, std::string_view file,
                        std::int32_t line, std::string_view function, std::string_view message) {
    const std::string codeDigits = std::to_string(code);
    const std::string lineDigits = std::to_string(line);
    std::string text;
    text.reserve(96 + condition.size() + file.size() + function.size() + message.size());
    text.append("rassert failed code=").append(codeDigits);
    text.append(" condition=\"").append(condition).append("\"");
    text.append(" file=").append(file);
    text.append(" line=").append(lineDigits);
    text.append(" function=").append(function);
    if (!message.empty()) {
        text.append(" message=\"").append(message).append("\"");
    }
    return text;
}

}  // namespace

RuntimeAssertError::RuntimeAssertError(std::string condition, std::uint64_t code, std::string file,
                                       std::int32_t line, std::string function, std::string message)
    : std::runtime_error(composeText(condition, code, file, line, function, message)),
      condition_(std::move(condition)),
      code_(code),
      file_(std::move(file)),
      line_(line),
      function_(std::move(function)),
      message_(std::move(message)) {}

namespace detail {

void throwRuntimeAssert(std::string_view condition, std::uint64_t code, const char* file, std::int32_t line,
                        const char* function, std::string_view message) {
    throw RuntimeAssertError(std::string(condition), code, file != nullptr ? std::string(file) : std::string(), line,
                             function != nullptr ? std::string(function) : std::string(), std::string(message));
}

struct ValueText::Impl {
    Impl() { out.imbue(std::locale::classic()); }
    std::ostringstream out;
};

ValueText::ValueText() : impl_(new Impl) {}

ValueText::~ValueText() { delete impl_; }

void ValueText::separator() { impl_->out << ' '; }

void ValueText::writeSigned(long long value) { impl_->out << value; }

void ValueText::writeUnsigned(unsigned long long value) { impl_->out << value; }

void ValueText::writeBool(bool value) { impl_->out << (value ? '1' : '0'); }

void ValueText::writeChar(char value) { impl_->out.put(value); }

void ValueText::writeDouble(double value) { impl_->out << value; }

void ValueText::writeLongDouble(long double value) { impl_->out << value; }

void ValueText::writeText(std::string_view value) { impl_->out.write(value.data(), static_cast<std::streamsize>(value.size())); }

void ValueText::writeCString(const char* value) {
    // A null C string prints as an empty text rather than breaking the stream.
    if (value != nullptr) {
        writeText(std::string_view(value));
    }
}

void ValueText::writeAddress(const void* value) {
    if (value == nullptr) {
        impl_->out << '0';
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    auto bits = reinterpret_cast<std::uintptr_t>(value);
    char buffer[2 * sizeof(std::uintptr_t)];
    std::size_t length = 0;
    while (bits != 0) {
        buffer[length++] = kDigits[bits & 0xFU];
        bits >>= 4U;
    }
    impl_->out << "0x";
    while (length > 0) {
        impl_->out.put(buffer[--length]);
    }
}

std::ostream& ValueText::stream() { return impl_->out; }

std::string ValueText::take() { return std::move(impl_->out).str(); }

}  // namespace detail
}  // namespace kestrivan::base::rassert
