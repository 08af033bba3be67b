#include "project/project_domain/asset_ref.h"
#include "project/project_domain/marker_shape_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace kestrivan;

TEST(AssetRefEquality, ComparesPathsByElementAndEveryOtherFieldExactly)
{
    domain::AssetRef base;
    base.id = "alignment.current";
    base.kind = "alignment";
    base.path = "assets/a/x.xml";
    base.sizeBytes = 10;
    base.sha256 = std::string(64, 'a');
    struct Case {
        const char* name;
        std::function<void(domain::AssetRef&)> edit;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"doubled separator", [](auto& r) { r.path = "assets//a/x.xml"; }, true},
        {"trailing separator", [](auto& r) { r.path = "assets/a/x.xml/"; }, false},
        {"location", [](auto& r) { r.location = domain::AssetLocationKind::TempWorkingSession; }, false},
        {"format version", [](auto& r) { r.formatVersion = 2; }, false},
        {"digest case", [](auto& r) { r.sha256 = std::string(64, 'A'); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = base;
        c.edit(other);
        EXPECT_EQ(other == base, c.equal);
    }
}

TEST(MarkerShapeCatalogEquality, AnyDifferenceInOrderScaleOrCornersCounts)
{
    domain::MarkerShapeCatalog base;
    for (const char* id : {"marker:1", "marker:2", "marker:3"}) {
        domain::Marker marker;
        marker.id = id;
        marker.displayName = id;
        marker.observations.push_back({"img_1", 1, {1.0, 2.0}, {}, {}});
        base.markers.push_back(marker);
    }
    base.shapes = {{"shape:1", "A", false, {"marker:1", "marker:2"}}, {"shape:2", "B", false, {"marker:2", "marker:3"}}};
    struct Case {
        const char* name;
        std::function<void(domain::MarkerShapeCatalog&)> edit;
    };
    const std::vector<Case> cases = {
        {"shape order", [](auto& c) { std::swap(c.shapes[0], c.shapes[1]); }},
        {"scale present", [](auto& c) { c.scale = domain::ScaleConstraint{"shape:1", 1.0}; }},
        {"corner moved a little",
         [](auto& c) { c.markers[1].observations[0].corners[2].x = std::nextafter(0.0, 1.0); }},
        {"not a number", [](auto& c) { c.markers[0].observations[0].center.x = std::nan(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = base;
        c.edit(other);
        EXPECT_FALSE(other == base);
    }
    auto withNan = base;
    withNan.markers[0].observations[0].center.x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(withNan == withNan); // a value that is not a number never compares equal
    EXPECT_TRUE(base == domain::MarkerShapeCatalog(base));
}

} // namespace
