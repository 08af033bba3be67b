#pragma once

// Failure texts of project file operations: a path encoding that keeps a
// path one token in a "key=value" line, and the exception that reports a
// failed project input/output operation (a full disk in particular).

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrivan::gui {

// The path's generic form (root "/" and the elements joined by single "/")
// with every byte other than A-Z, a-z, 0-9, "-", "." and "_" written as "%"
// and two upper-case hexadecimal digits; "/" and "~" are encoded too. An
// empty path gives an empty string.
std::string percentEncodePath(const std::filesystem::path& path);

// The exception of a failed project input/output operation: a
// std::system_error, so that callers that know only the standard type still
// see its code and text, but a type of its own, so that the project service
// can turn exactly these failures (a full disk above all) into the error
// code it promises instead of letting them leave an operation.
class ProjectIoFailure : public std::system_error {
public:
    using std::system_error::system_error;
};

// Throws ProjectIoFailure (a std::system_error) with `error` (EIO in the generic category when its
// value is 0) and the text
//   <reason>:operation=<operation> working_root_percent_encoded=<root>
//   target_percent_encoded=<target> error_category=<name> error_code=<value>
//   system_message=<message>
// where <reason> is "insufficient_disk_space" when the error means that the
// device is full and "project_io_failure" otherwise.
[[noreturn]] void throwProjectIoFailure(const std::error_code& error, const std::filesystem::path& workingRoot,
                                        const std::filesystem::path& target, const char* operation);

} // namespace kestrivan::gui
