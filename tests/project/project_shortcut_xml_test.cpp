#include "project/project_format/documents/project_shortcut_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrivan::format {
namespace {

constexpr const char* kUuidText = "0123abcd-4567-89ab-cdef-0123456789ab";

ProjectShortcut newProjectShortcut()
{
    ProjectShortcut shortcut;
    shortcut.fileType = "quendril.project.shortcut";
    shortcut.formatVersion = 1;
    shortcut.projectUuid = domain::parseUuid(kUuidText);
    shortcut.filesDir = "site.files";
    return shortcut;
}

std::string element(const std::string& attributes)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QuendrilProjectShortcut " + attributes + " />\n";
}

TEST(ProjectShortcutXmlTest, WritesTheExactTextAndReadsItBack)
{
    const ProjectShortcut shortcut = newProjectShortcut();
    const std::string text = writeProjectShortcutXml(shortcut);
    EXPECT_EQ(text, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<QuendrilProjectShortcut\n"
                                "    fileType=\"quendril.project.shortcut\"\n"
                                "    formatVersion=\"1\"\n"
                                "    projectUuid=\"") +
                        kUuidText +
                        "\"\n"
                        "    filesDir=\"site.files\" />\n");
    EXPECT_EQ(readProjectShortcutXml(text), shortcut);
}

TEST(ProjectShortcutXmlTest, EmptyFilesDirIsLeftOutAndEscapedOneReadsBackUnchanged)
{
    ProjectShortcut shortcut = newProjectShortcut();
    shortcut.filesDir.clear();
    const std::string text = writeProjectShortcutXml(shortcut);
    EXPECT_EQ(text.find("filesDir"), std::string::npos);
    EXPECT_NE(text.find(std::string("projectUuid=\"") + kUuidText + "\" />\n"), std::string::npos);
    EXPECT_EQ(readProjectShortcutXml(text), shortcut);

    shortcut.filesDir = "a&b<c>\"d\".files";
    const std::string escaped = writeProjectShortcutXml(shortcut);
    EXPECT_NE(escaped.find("filesDir=\"a&amp;b&lt;c&gt;&quot;d&quot;.files\""), std::string::npos);
    EXPECT_EQ(readProjectShortcutXml(escaped), shortcut);
}

TEST(ProjectShortcutXmlTest, ReaderRefusesEverythingButAValidVersionOneShortcut)
{
    const std::string ft = "fileType=\"quendril.project.shortcut\"";
    const std::string fv = "formatVersion=\"1\"";
    const std::string id = std::string("projectUuid=\"") + kUuidText + "\"";
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> refused = {
        {"version 2", element(ft + " formatVersion=\"2\" " + id)},
        {"type in other case", element("fileType=\"Quendril.project.shortcut\" " + fv + " " + id)},
        {"nil uuid", element(ft + " " + fv + " projectUuid=\"00000000-0000-0000-0000-000000000000\"")},
        {"35-byte uuid", element(ft + " " + fv + " projectUuid=\"0123abcd-4567-89ab-cdef-0123456789a\"")},
        {"no fileType", element(fv + " " + id)},
        {"no formatVersion", element(ft + " " + id)},
        {"no projectUuid", element(ft + " " + fv)},
        {"version over 32 bits", element(ft + " formatVersion=\"4294967297\" " + id)},
        {"version not a number", element(ft + " formatVersion=\"v1\" " + id)},
        {"other document", "<?xml version=\"1.0\"?>\n<QuendrilProjectRoot fileType=\"x\" />\n"},
        {"no element end", "<QuendrilProjectShortcut " + ft + " " + fv + " " + id},
        // The files folder must be the single folder beside the shortcut.
        {"absolute filesDir", element(ft + " " + fv + " " + id + " filesDir=\"/etc\"")},
        {"climbing filesDir", element(ft + " " + fv + " " + id + " filesDir=\"../other.files\"")},
        {"parent filesDir", element(ft + " " + fv + " " + id + " filesDir=\"..\"")},
        {"dot filesDir", element(ft + " " + fv + " " + id + " filesDir=\".\"")},
        {"nested filesDir", element(ft + " " + fv + " " + id + " filesDir=\"a/b.files\"")},
        {"trailing slash filesDir", element(ft + " " + fv + " " + id + " filesDir=\"a.files/\"")},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(readProjectShortcutXml(c.text).has_value()) << c.what;
    }

    const std::optional<ProjectShortcut> leadingZeros =
        readProjectShortcutXml(element(ft + " formatVersion=\"0001\" " + id + " extra=\"ignored\""));
    ASSERT_TRUE(leadingZeros.has_value());
    EXPECT_EQ(leadingZeros->formatVersion, 1u);
    EXPECT_TRUE(leadingZeros->filesDir.empty());

    // Attribute order and line breaks do not matter; a ">" ends the element
    // when there is no "/>".
    const std::optional<ProjectShortcut> open =
        readProjectShortcutXml("<QuendrilProjectShortcut\n" + id + "\n" + fv + " filesDir=\"x.files\"\n" + ft + ">");
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->filesDir, std::filesystem::path("x.files"));
}

} // namespace
} // namespace kestrivan::format
