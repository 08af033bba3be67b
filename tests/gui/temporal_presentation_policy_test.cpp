#include "gui/temporal_presentation_policy.h"

#include "base/rassert/rassert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrivan::gui {
namespace {

using base::rassert::RuntimeAssertError;

domain::ImageRecord plain(const std::string& id, std::uint32_t ordinal)
{
    domain::ImageRecord image;
    image.id = id;
    image.ordinal = ordinal;
    image.displayName = id + ".jpg";
    return image;
}

domain::ImageRecord cell(const std::string& id, std::uint32_t ordinal, const std::string& grid,
                         const std::string& moment, const std::string& camera)
{
    domain::ImageRecord image = plain(id, ordinal);
    image.temporalGridId = grid;
    image.timeMomentId = moment;
    image.temporalCameraId = camera;
    return image;
}

// Two grids; in g1 the moment and camera ordinals run against the listing
// order, and image ordinals run against everything.
domain::MediaCatalog twoGrids()
{
    domain::MediaCatalog catalogue;
    catalogue.temporalCaptureGrids.push_back(
        {"g1", "/a", {}, {{"m1", "t1", 1}, {"m0", "t0", 0}}, {{"c1", "right/0001.jpg", 1}, {"c0", "left/0001.jpg", 0}}});
    catalogue.temporalCaptureGrids.push_back({"g2", "/b", {}, {{"n0", "u0", 0}}, {{"d0", "cam.jpg", 0}}});
    catalogue.images = {plain("plain0", 0),
                        cell("g2n0d0", 1, "g2", "n0", "d0"),
                        cell("g1m1c0", 2, "g1", "m1", "c0"),
                        cell("g1m0c1", 3, "g1", "m0", "c1"),
                        cell("g1m0c0", 9, "g1", "m0", "c0"),
                        plain("plain5", 5),
                        plain("plain4", 4)};
    return catalogue;
}

domain::CameraCatalog groupsByTemporalCamera()
{
    domain::CameraCatalog cameras;
    cameras.imageAssignments = {{"g1m0c0", 9, "grp_left", true},  {"g1m1c0", 2, "grp_left", true},
                                {"g1m0c1", 3, "grp_right", true}, {"g2n0d0", 1, "grp_d", true},
                                {"plain0", 0, "grp_plain", true}};
    return cameras;
}

TEST(TemporalPresentationPolicy, PlainCatalogueKeepsNamesAndOrdinalOrder)
{
    domain::MediaCatalog catalogue;
    catalogue.images = {plain("b", 2), plain("a", 1), plain("c", 1)};
    const TemporalPresentationPolicy policy(catalogue, nullptr);
    EXPECT_FALSE(policy.hasTemporalGrids());
    EXPECT_EQ(policy.imageLabel(catalogue.images[0]), "b.jpg");
    EXPECT_EQ(policy.imageTooltip(catalogue.images[0]), "b.jpg");
    EXPECT_FALSE(policy.cameraRelativePath(catalogue.images[0]).has_value());
    domain::CameraGroup group;
    group.id = "any";
    EXPECT_FALSE(policy.cameraRelativePathForGroup(group).has_value());
    // Equal ordinals keep catalogue order.
    EXPECT_EQ(policy.orderedImageIds({}), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(TemporalPresentationPolicy, GridImagesComeFirstByGridMomentAndCamera)
{
    const domain::MediaCatalog catalogue = twoGrids();
    const domain::CameraCatalog cameras = groupsByTemporalCamera();
    const TemporalPresentationPolicy policy(catalogue, &cameras);
    EXPECT_TRUE(policy.hasTemporalGrids());
    EXPECT_EQ(policy.orderedImageIds({}),
              (std::vector<std::string>{"g1m0c0", "g1m0c1", "g1m1c0", "g2n0d0", "plain0", "plain4", "plain5"}));
    // Only the selected groups; images without an assignment are left out.
    EXPECT_EQ(policy.orderedImageIds({"grp_left", "grp_plain"}),
              (std::vector<std::string>{"g1m0c0", "g1m1c0", "plain0"}));

    const domain::ImageRecord& image = catalogue.images[2];
    EXPECT_EQ(policy.imageLabel(image), "t1");
    EXPECT_EQ(policy.imageTooltip(image), "t1 \xC2\xB7 left/0001.jpg");
    EXPECT_EQ(policy.cameraRelativePath(image), std::optional<std::string>("left/0001.jpg"));
    domain::CameraGroup left;
    left.id = "grp_left";
    EXPECT_EQ(policy.cameraRelativePathForGroup(left), std::optional<std::string>("left/0001.jpg"));
    domain::CameraGroup plainGroup;
    plainGroup.id = "grp_plain";
    EXPECT_FALSE(policy.cameraRelativePathForGroup(plainGroup).has_value());

    EXPECT_EQ(policy.imageAtCell("g1", "m1", "c0"), &catalogue.images[2]);
    // A moment at which a camera took no picture.
    EXPECT_EQ(policy.imageAtCell("g1", "m1", "c1"), nullptr);
}

TEST(TemporalPresentationPolicy, BrokenCataloguesFailTheirChecks)
{
    const struct {
        const char* name;
        std::function<void(domain::MediaCatalog&, domain::CameraCatalog&)> edit;
        const char* condition;
    } cases[] = {
        {"reused grid id",
         [](domain::MediaCatalog& m, domain::CameraCatalog&) { m.temporalCaptureGrids[1].id = "g1"; }, "gridInserted"},
        {"moment id shared by two grids",
         [](domain::MediaCatalog& m, domain::CameraCatalog&) { m.temporalCaptureGrids[1].moments[0].id = "m0"; },
         "inserted && orderInserted"},
        {"grid image without camera",
         [](domain::MediaCatalog& m, domain::CameraCatalog&) { m.images[1].temporalCameraId.clear(); },
         "!image.timeMomentId.empty() && !image.temporalCameraId.empty()"},
        {"two images in one cell",
         [](domain::MediaCatalog& m, domain::CameraCatalog&) { m.images[3].temporalCameraId = "c0"; }, "inserted"},
        {"image assigned twice",
         [](domain::MediaCatalog&, domain::CameraCatalog& c) { c.imageAssignments.push_back(c.imageAssignments[0]); },
         "inserted"},
        {"temporal image without group",
         [](domain::MediaCatalog&, domain::CameraCatalog& c) { c.imageAssignments.erase(c.imageAssignments.begin()); },
         "owner != cameraGroupByImage_.end()"},
        {"one group, two temporal cameras",
         [](domain::MediaCatalog&, domain::CameraCatalog& c) { c.imageAssignments[2].cameraGroupId = "grp_left"; },
         "inserted || found->second == image.temporalCameraId"},
    };
    for (const auto& c : cases) {
        domain::MediaCatalog catalogue = twoGrids();
        domain::CameraCatalog cameras = groupsByTemporalCamera();
        c.edit(catalogue, cameras);
        try {
            const TemporalPresentationPolicy policy(catalogue, &cameras);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition) << c.name;
            EXPECT_EQ(error.function(), "TemporalPresentationPolicy") << c.name;
        }
    }

    // Dangling identifiers fail in the query that looks them up.
    domain::MediaCatalog catalogue = twoGrids();
    catalogue.images[2].timeMomentId = "m9";
    catalogue.images[3].temporalCameraId = "c9";
    const TemporalPresentationPolicy policy(catalogue, nullptr);
    EXPECT_THROW(policy.imageLabel(catalogue.images[2]), RuntimeAssertError);
    EXPECT_THROW(policy.imageTooltip(catalogue.images[3]), RuntimeAssertError);
    EXPECT_THROW(policy.cameraRelativePath(catalogue.images[3]), RuntimeAssertError);
    EXPECT_THROW(policy.orderedImageIds({}), RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::gui
