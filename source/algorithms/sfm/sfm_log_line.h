#pragma once

// The one writer of structure-from-motion diagnostics. Each stage opens a
// line on a process stream, writes a bracketed tag and key=value pairs into
// it and ends it with a newline of its own; the line adds nothing to the
// text. While a runner has installed a process-wide sink, every finished line
// is also handed to that sink. Inside a concurrent logging scope each line
// is collected and emitted whole when it closes, so lines written by several
// threads never interleave on the stream.

#include <functional>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <syncstream>

namespace kestrivan::algorithms::sfm {

// Receives the text of one finished line (with the caller's newline). An
// empty callable stands for no sink.
using SfmLogSink = std::function<void(std::string_view)>;

class SfmLogLine {
public:
    // Binds the line to the sink installed now and decides once whether the
    // line is buffered (only inside a concurrent logging scope).
    explicit SfmLogLine(std::ostream& out);
    // Emits the buffered text, then hands the text to the sink. Never throws:
    // a failing sink is ignored, its line has already reached the stream.
    ~SfmLogLine();

    SfmLogLine(const SfmLogLine&) = delete;
    SfmLogLine& operator=(const SfmLogLine&) = delete;

    template <typename T>
    SfmLogLine& operator<<(const T& value) {
        target() << value;
        if (sink_) {
            copy_ << value;
        }
        return *this;
    }

    // Manipulators (fixed, setprecision comes through the template) change the
    // formatting of the stream and of the copy alike.
    SfmLogLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&));
    SfmLogLine& operator<<(std::ostream& (*manipulator)(std::ostream&));

private:
    std::ostream& target() { return sync_ ? static_cast<std::ostream&>(*sync_) : out_; }

    std::ostream& out_;
    // The process stream's formatting when the line opened; a line that
    // writes straight to the stream puts it back when it closes, so that a
    // manipulator of one line never reaches the lines after it.
    std::ios_base::fmtflags out_flags_;
    std::streamsize out_precision_;
    std::unique_ptr<std::osyncstream> sync_;
    std::shared_ptr<const SfmLogSink> sink_;
    std::ostringstream copy_;
};

// Installs a process-wide sink for its lifetime and puts back whatever was
// installed before. An empty callable leaves the installed sink alone. Guards
// nest and must end in reverse order of their start.
class ScopedSfmLogSink {
public:
    explicit ScopedSfmLogSink(SfmLogSink sink);
    ~ScopedSfmLogSink();

    ScopedSfmLogSink(const ScopedSfmLogSink&) = delete;
    ScopedSfmLogSink& operator=(const ScopedSfmLogSink&) = delete;

private:
    std::shared_ptr<const SfmLogSink> previous_;
    bool installed_ = false;
};

// While at least one of these is alive anywhere in the process, new lines
// are buffered and emitted whole.
class ScopedConcurrentSfmLogging {
public:
    ScopedConcurrentSfmLogging();
    ~ScopedConcurrentSfmLogging();

    ScopedConcurrentSfmLogging(const ScopedConcurrentSfmLogging&) = delete;
    ScopedConcurrentSfmLogging& operator=(const ScopedConcurrentSfmLogging&) = delete;
};

}  // namespace kestrivan::algorithms::sfm
