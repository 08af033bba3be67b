#pragma once

// Captures what code writes to a process stream (std::cout, std::cerr) by
// swapping its stream buffer for an in-memory one for the guard's lifetime.

#include <ostream>
#include <sstream>
#include <string>

namespace kestrivan::algorithms::sfm::testing {

class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(previous_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

}  // namespace kestrivan::algorithms::sfm::testing
