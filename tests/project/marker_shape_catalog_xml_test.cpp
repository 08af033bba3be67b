#include "project/project_format/documents/marker_shape_catalog_xml.h"

#include "project/project_domain/marker_shape_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrivan;

domain::MarkerShapeCatalog fullCatalog()
{
    domain::MarkerShapeCatalog catalog;
    domain::Marker qr;
    qr.id = "fiducial:qr:0";
    qr.displayName = "QR 0";
    qr.fiducial = domain::MarkerFiducial{"qr", 0, std::string("\x00\xff", 2), std::string(25 * 25, '1')};
    qr.excludedFromSfmDueToDuplicate = true;
    for (std::uint32_t i = 0; i < 2; ++i) {
        domain::MarkerObservation observation{"img_" + std::to_string(i), i, {0.1, 2.5}, {}, {}};
        observation.corners[3] = {1e-300, -7.25};
        observation.codeCorners = {{12, {1.0, 2.0}, 0.25, 0.75}};
        qr.observations.push_back(observation);
    }
    domain::Marker tag;
    tag.id = "fiducial:tag36h11:4";
    tag.displayName = "4 \"north\"";
    tag.fiducial = domain::MarkerFiducial{"tag36h11", 4, "", ""};
    tag.observations.push_back({"img_0", 0, {3.0, 4.0}, {}, {}});
    domain::Marker point;
    point.id = "marker:0000000001";
    point.kind = domain::MarkerKind::ShapeVertex3d;
    point.coordinatePosition = domain::MarkerCoordinatePosition{1.0, -2.0, 3.5, "alignment-1", "abc"};
    catalog.markers = {qr, tag, point};
    catalog.nextMarkerOrdinal = 2;
    catalog.shapes = {{"shape:0000000001", "Edge", false, {"fiducial:qr:0", "marker:0000000001"}}};
    catalog.nextShapeOrdinal = 2;
    catalog.scale = domain::ScaleConstraint{"shape:0000000001", 0.1};
    return catalog;
}

TEST(MarkerShapeCatalogXml, EveryFieldReadsBackEqual)
{
    const auto catalog = fullCatalog();
    const auto text = format::writeMarkerShapeCatalogXml(catalog);
    EXPECT_NE(text.find("qrContentHex=\"00ff\""), std::string::npos);
    EXPECT_NE(text.find("physicalLengthMeters=\"0.10000000000000001\""), std::string::npos);
    const auto read = format::readMarkerShapeCatalogXml(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, catalog);

    const domain::MarkerShapeCatalog empty;
    const auto emptyText = format::writeMarkerShapeCatalogXml(empty);
    EXPECT_NE(emptyText.find("  <Markers>\n  </Markers>\n"), std::string::npos);
    EXPECT_EQ(format::readMarkerShapeCatalogXml(emptyText), empty);
}

TEST(MarkerShapeCatalogXml, MalformedDocumentsAreUnreadable)
{
    const auto text = format::writeMarkerShapeCatalogXml(fullCatalog());
    const auto replaced = [&](const std::string& from, const std::string& to) {
        auto copy = text;
        const auto at = copy.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? copy : copy.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"version 1", replaced("formatVersion=\"2\"", "formatVersion=\"1\""), true},
        {"shape ordinal 0", replaced("nextShapeOrdinal=\"2\"", "nextShapeOrdinal=\"0\""), false},
        {"capital hex", replaced("qrContentHex=\"00ff\"", "qrContentHex=\"00FF\""), false},
        {"odd hex", replaced("qrContentHex=\"00ff\"", "qrContentHex=\"00f\""), false},
        {"excluded 2", replaced("excludedFromSfmDueToDuplicate=\"1\"", "excludedFromSfmDueToDuplicate=\"2\""), false},
        {"observation of no marker", replaced("markerId=\"fiducial:tag36h11:4\"", "markerId=\"nobody\""), false},
        {"vertex gap", replaced("ordinal=\"1\"", "ordinal=\"2\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = format::readMarkerShapeCatalogXml(c.text);
        EXPECT_EQ(read.has_value(), c.readable);
        if (read) {
            EXPECT_EQ(read->formatVersion, 2u);
        }
    }
}

} // namespace
