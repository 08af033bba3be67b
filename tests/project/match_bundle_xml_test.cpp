#include "project/project_format/documents/match_bundle_xml.h"

#include "xml_fixture_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "project/project_format/match_stage_from_name.h"

namespace kestrivan::format {
namespace {

using domain::MatchBundle;

using test::replaced;

MatchBundle temporalBundle() {
    MatchBundle bundle;
    bundle.id = "mb1";
    bundle.algorithm = "m";
    bundle.algorithmVersion = "1";
    bundle.settingsHash = "h";
    bundle.inputFingerprint = "f<";
    bundle.detectionElapsedMs = 1;
    bundle.quantizationElapsedMs = 2;
    bundle.basicMatchingElapsedMs = 3;
    bundle.coarseMatchingElapsedMs = 4;
    bundle.fineMatchingElapsedMs = 5;
    bundle.totalElapsedMs = 10;
    bundle.hasStatistics = true;
    bundle.basicMedianKeypoints = 100;
    bundle.coarseMedianKeypoints = 80;
    bundle.fineMedianKeypoints = 60;
    bundle.basicMedianWeakCameras = 5;
    bundle.basicMedianStrongCameras = 3;
    bundle.coarseMedianWeakCameras = 4;
    bundle.coarseMedianStrongCameras = 4;
    bundle.fineMedianWeakCameras = 2;
    bundle.fineMedianStrongCameras = 1;
    bundle.momentCount = 10;
    bundle.keyMoments = {0, 5, 9};
    bundle.complete = true;
    bundle.matchPacks = {{"basic", "assets/m/b.bin", 1, 10, 1000, 2048, "s1"},
                         {"fine", "assets/m/f.bin", 2, 3, 30, 512, "s2"}};
    return bundle;
}

const char* const kTemporalBundleText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MatchBundle\n"
    "    fileType=\"quendril.match.bundle\"\n"
    "    formatVersion=\"1\"\n"
    "    id=\"mb1\">\n"
    "\n"
    "    <Provenance\n"
    "        algorithm=\"m\"\n"
    "        algorithmVersion=\"1\"\n"
    "        settingsHash=\"h\"\n"
    "        inputFingerprint=\"f&lt;\" />\n"
    "\n"
    "    <Timing\n"
    "        detectionElapsedMs=\"1\"\n"
    "        quantizationElapsedMs=\"2\"\n"
    "        basicMatchingElapsedMs=\"3\"\n"
    "        coarseMatchingElapsedMs=\"4\"\n"
    "        fineMatchingElapsedMs=\"5\"\n"
    "        totalElapsedMs=\"10\" />\n"
    "\n"
    "    <Statistics\n"
    "        basicMedianKeypoints=\"100\"\n"
    "        coarseMedianKeypoints=\"80\"\n"
    "        fineMedianKeypoints=\"60\"\n"
    "        basicMedianWeakCameras=\"5\"\n"
    "        basicMedianStrongCameras=\"3\"\n"
    "        coarseMedianWeakCameras=\"4\"\n"
    "        coarseMedianStrongCameras=\"4\"\n"
    "        fineMedianWeakCameras=\"2\"\n"
    "        fineMedianStrongCameras=\"1\" />\n"
    "\n"
    "    <TemporalSampling momentCount=\"10\" complete=\"1\" keyMoments=\"0,5,9\" />\n"
    "\n"
    "    <MatchPack\n"
    "        stage=\"basic\"\n"
    "        path=\"assets/m/b.bin\"\n"
    "        formatVersion=\"1\"\n"
    "        pairCount=\"10\"\n"
    "        totalMatchCount=\"1000\"\n"
    "        sizeBytes=\"2048\"\n"
    "        sha256=\"s1\" />\n"
    "    <MatchPack\n"
    "        stage=\"fine\"\n"
    "        path=\"assets/m/f.bin\"\n"
    "        formatVersion=\"2\"\n"
    "        pairCount=\"3\"\n"
    "        totalMatchCount=\"30\"\n"
    "        sizeBytes=\"512\"\n"
    "        sha256=\"s2\" />\n"
    "</MatchBundle>\n";

TEST(MatchBundleXml, TemporalBundleGivesExactTextAndReadsBack) {
    EXPECT_EQ(writeMatchBundleXml(temporalBundle()), kTemporalBundleText);
    EXPECT_EQ(readMatchBundleXml(kTemporalBundleText), temporalBundle());
}

TEST(MatchBundleXml, PlainBundleOmitsOptionalElements) {
    MatchBundle bundle;
    bundle.id = "plain";
    bundle.complete = true;  // not written without temporal sampling
    const std::string text = writeMatchBundleXml(bundle);
    EXPECT_EQ(text.find("Statistics"), std::string::npos);
    EXPECT_EQ(text.find("TemporalSampling"), std::string::npos);
    EXPECT_NE(text.find("        totalElapsedMs=\"0\" />\n\n</MatchBundle>\n"), std::string::npos) << text;
    MatchBundle expected = bundle;
    expected.complete = false;
    EXPECT_EQ(readMatchBundleXml(text), expected);

    // A bundle the reader would refuse is still written.
    MatchBundle single = temporalBundle();
    single.momentCount = 1;
    single.keyMoments = {0};
    EXPECT_NE(writeMatchBundleXml(single).find("momentCount=\"1\" complete=\"1\" keyMoments=\"0\""), std::string::npos);
    EXPECT_FALSE(readMatchBundleXml(writeMatchBundleXml(single)).has_value());
}

TEST(MatchBundleXml, KeyMomentRules) {
    struct Case {
        const char* keyMoments;
        bool readable;
    };
    const Case cases[] = {
        {"0,5,9", true},      {"0,9", true},         {"0,1,2,3,4,5,6,7,8,9", true},
        {"0", false},         {"0,5,8", false},      {"1,9", false},
        {"0,,9", false},      {"0, 9", false},       {"0,9,", false},
        {"0,5,5,9", false},   {"0,6,5,9", false},    {"", false},
        {"0,+5,9", false},    {"0,4294967296,9", false}, {"0,1,2,3,4,5,6,7,8,8,9", false},
    };
    for (const Case& c : cases) {
        const std::string text =
            replaced(kTemporalBundleText, "keyMoments=\"0,5,9\"", std::string("keyMoments=\"") + c.keyMoments + "\"");
        EXPECT_EQ(readMatchBundleXml(text).has_value(), c.readable) << c.keyMoments;
    }
    const std::optional<MatchBundle> two =
        readMatchBundleXml(replaced(kTemporalBundleText, "keyMoments=\"0,5,9\"", "keyMoments=\"0,9\""));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->keyMoments, (std::vector<std::uint32_t>{0, 9}));
}

TEST(MatchBundleXml, DocumentRules) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        bool readable;
    };
    const Case cases[] = {
        {"file type", "quendril.match.bundle\"", "quendril.match.bundles\"", false},
        {"version 2", "    formatVersion=\"1\"\n    id", "    formatVersion=\"2\"\n    id", false},
        {"id missing", "    id=\"mb1\">", ">", false},
        {"end tag missing", "</MatchBundle>", "", false},
        {"complete 2", "complete=\"1\"", "complete=\"2\"", false},
        {"complete missing", " complete=\"1\"", "", false},
        {"moment count 1", "momentCount=\"10\"", "momentCount=\"1\"", false},
        {"two samplings", "    <MatchPack\n",
         "    <TemporalSampling momentCount=\"2\" complete=\"0\" keyMoments=\"0,1\" />\n    <MatchPack\n", false},
        {"total below fine", "totalElapsedMs=\"10\"", "totalElapsedMs=\"4\"", false},
        {"total equal to largest", "totalElapsedMs=\"10\"", "totalElapsedMs=\"5\"", true},
        {"timing value missing", "        quantizationElapsedMs=\"2\"\n", "", false},
        {"two timings", "    <Statistics\n", "    <Timing />\n    <Statistics\n", false},
        {"weak below strong", "basicMedianWeakCameras=\"5\"", "basicMedianWeakCameras=\"2\"", false},
        {"statistics value unreadable", "fineMedianKeypoints=\"60\"", "fineMedianKeypoints=\"\"", false},
        {"two statistics", "    <TemporalSampling", "    <Statistics />\n    <TemporalSampling", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readMatchBundleXml(replaced(kTemporalBundleText, c.from, c.to)).has_value(), c.readable) << c.name;
    }
}

TEST(MatchBundleXml, UnusableMatchPackRowsAreDropped) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
    };
    const Case cases[] = {
        {"capitalised stage", "stage=\"basic\"", "stage=\"Basic\""},
        {"unknown stage", "stage=\"basic\"", "stage=\"medium\""},
        {"no sha256", "        sha256=\"s1\" />", "        />"},
        {"pair count unreadable", "pairCount=\"10\"", "pairCount=\"ten\""},
    };
    for (const Case& c : cases) {
        const std::optional<MatchBundle> read = readMatchBundleXml(replaced(kTemporalBundleText, c.from, c.to));
        ASSERT_TRUE(read.has_value()) << c.name;
        ASSERT_EQ(read->matchPacks.size(), 1U) << c.name;
        EXPECT_EQ(read->matchPacks[0].stage, "fine") << c.name;
    }
}

TEST(MatchStageFromName, ExactNamesOnly) {
    EXPECT_EQ(service::matchStageFromName("basic"), domain::MatchStage::Basic);
    EXPECT_EQ(service::matchStageFromName("coarse"), domain::MatchStage::Coarse);
    EXPECT_EQ(service::matchStageFromName("fine"), domain::MatchStage::Fine);
    for (const std::string_view other : {"", "Fine", " fine", "fine ", "FINE", "medium"}) {
        EXPECT_FALSE(service::matchStageFromName(other).has_value()) << other;
    }
}

}  // namespace
}  // namespace kestrivan::format
