#include "project/project_fs/project_io_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

using kestrivan::gui::percentEncodePath;
using kestrivan::gui::throwProjectIoFailure;

TEST(PercentEncodePathTest, KeepsOnlyLettersDigitsDashDotUnderscore)
{
    struct Case {
        std::filesystem::path path;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"/", "%2F"},
        {"//", "%2F"},
        {"/tmp/a b/x~y.bin", "%2Ftmp%2Fa%20b%2Fx%7Ey.bin"},
        {"assets/m", "assets%2Fm"},
        {"a//b", "a%2Fb"},
        {"dir/", "dir%2F"},
        {"Az09-._", "Az09-._"},
        {"c:x=y%z", "c%3Ax%3Dy%25z"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"tab\there\nline", "tab%09here%0Aline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(percentEncodePath(c.path), c.expected);
    }
}

std::system_error caught(const std::error_code& code, const char* operation)
{
    try {
        throwProjectIoFailure(code, "/data/p.files", "/data/p.files/assets/m", operation);
    } catch (const std::system_error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return std::system_error(std::error_code());
}

TEST(ThrowProjectIoFailureTest, TextNamesReasonOperationPathsAndError)
{
    struct Case {
        std::error_code code;
        const char* reason;
        std::error_code reported;
    };
    const Case cases[] = {
        {{ENOSPC, std::generic_category()}, "insufficient_disk_space", {ENOSPC, std::generic_category()}},
        {{ENOSPC, std::system_category()}, "insufficient_disk_space", {ENOSPC, std::system_category()}},
        {{EDQUOT, std::generic_category()}, "project_io_failure", {EDQUOT, std::generic_category()}},
        {{EROFS, std::system_category()}, "project_io_failure", {EROFS, std::system_category()}},
        {{0, std::system_category()}, "project_io_failure", {EIO, std::generic_category()}},
        {{-7, std::generic_category()}, "project_io_failure", {-7, std::generic_category()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.message());
        const std::system_error error = caught(c.code, "write_matching_pair_shard");
        EXPECT_EQ(error.code(), c.reported);
        const std::string text = std::string(c.reason) +
                                 ":operation=write_matching_pair_shard"
                                 " working_root_percent_encoded=%2Fdata%2Fp.files"
                                 " target_percent_encoded=%2Fdata%2Fp.files%2Fassets%2Fm error_category=" +
                                 c.reported.category().name() + " error_code=" + std::to_string(c.reported.value()) +
                                 " system_message=" + c.reported.message();
        EXPECT_EQ(std::string(error.what()), text + ": " + c.reported.message());
    }
}

} // namespace
