#include "gui/opengl_validation.h"

#include "gui_test_support.h"

#include <QGuiApplication>
#include <QOpenGLContext>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace kestrivan::gui;
using kestrivan::test::childRole;
using kestrivan::test::runTestInChild;

namespace {

bool hasDisplayServer()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

std::string text(const QString& value)
{
    return value.toStdString();
}

TEST(OpenGlValidationTest, DefaultSurfaceFormatAsksForDesktop33Core)
{
    const QSurfaceFormat format = defaultSurfaceFormat();
    EXPECT_EQ(format.renderableType(), QSurfaceFormat::OpenGL);
    EXPECT_EQ(format.version(), qMakePair(3, 3));
    EXPECT_EQ(format.profile(), QSurfaceFormat::CoreProfile);
    EXPECT_EQ(format.depthBufferSize(), 24);
    EXPECT_EQ(format.stencilBufferSize(), 8);
    EXPECT_EQ(format.alphaBufferSize(), 8);
    EXPECT_EQ(format.samples(), QSurfaceFormat().samples());
    EXPECT_EQ(format.swapBehavior(), QSurfaceFormat().swapBehavior());
}

TEST(OpenGlValidationTest, NamesAndDescriptions)
{
    EXPECT_EQ(openGlProfileName(QSurfaceFormat::NoProfile), "none");
    EXPECT_EQ(openGlProfileName(QSurfaceFormat::CoreProfile), "core");
    EXPECT_EQ(openGlProfileName(QSurfaceFormat::CompatibilityProfile), "compatibility");
    EXPECT_EQ(openGlProfileName(static_cast<QSurfaceFormat::OpenGLContextProfile>(7)), "invalid");
    EXPECT_EQ(openGlRenderableTypeName(QSurfaceFormat::DefaultRenderableType), "default");
    EXPECT_EQ(openGlRenderableTypeName(QSurfaceFormat::OpenGL), "desktop_opengl");
    EXPECT_EQ(openGlRenderableTypeName(QSurfaceFormat::OpenGLES), "opengl_es");
    EXPECT_EQ(openGlRenderableTypeName(QSurfaceFormat::OpenVG), "openvg");
    EXPECT_EQ(openGlRenderableTypeName(static_cast<QSurfaceFormat::RenderableType>(9)), "invalid");

    const QString platform = QGuiApplication::platformName();
    const QString requested = describeRequestedSurfaceFormat(defaultSurfaceFormat());
    EXPECT_EQ(text(requested), text("platform=" + platform +
                                    " requested_version=3.3 requested_profile=core requested_type=desktop_opengl "
                                    "requested_depth_bits=24 requested_stencil_bits=8 requested_alpha_bits=8"));

    QSurfaceFormat actual;
    actual.setRenderableType(QSurfaceFormat::OpenGLES);
    actual.setVersion(3, 2);
    actual.setProfile(QSurfaceFormat::NoProfile);
    actual.setDepthBufferSize(16);
    actual.setStencilBufferSize(0);
    actual.setAlphaBufferSize(-1);
    // A driver string that looks like a placeholder must stay as it is.
    EXPECT_EQ(text(describeActualSurfaceFormat(defaultSurfaceFormat(), actual, true, "Vendor %11", "R", "3.2 ES",
                                               "3.20")),
              text(requested + " actual_version=3.2 actual_profile=none actual_type=opengl_es actual_depth_bits=16 "
                               "actual_stencil_bits=0 actual_alpha_bits=-1 is_opengl_es=1 vendor=Vendor %11 "
                               "renderer=R gl_version=3.2 ES glsl_version=3.20"));

    const OpenGlValidationResult failure = makeOpenGlValidationFailure("CODE_X", "the details");
    EXPECT_FALSE(failure.ok);
    EXPECT_EQ(failure.failureText, "CODE_X the details");
    EXPECT_EQ(failure.details, "the details");
}

TEST(OpenGlValidationTest, MissingContext)
{
    const OpenGlValidationResult result = validateOpenGlContext(nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failureText, "OPENGL_CONTEXT_MISSING");
    EXPECT_EQ(result.details, "OPENGL_CONTEXT_MISSING");
}

TEST(OpenGlValidationTest, StartupValidationPassesOnDesktopCoreAndLeavesNoContextCurrent)
{
    if (!hasDisplayServer()) {
        GTEST_SKIP() << "needs an X display with OpenGL (run under xvfb-run)";
    }
    const OpenGlValidationResult result = validateOpenGlAtStartup();
    EXPECT_TRUE(result.ok) << text(result.failureText);
    EXPECT_TRUE(result.failureText.isEmpty());
    const std::string details = text(result.details);
    EXPECT_EQ(details.rfind("platform=xcb requested_version=3.3 requested_profile=core", 0), 0u) << details;
    EXPECT_NE(details.find(" actual_profile=core actual_type=desktop_opengl actual_depth_bits="), std::string::npos)
        << details;
    EXPECT_NE(details.find(" is_opengl_es=0 vendor="), std::string::npos) << details;
    EXPECT_EQ(details.find("unavailable"), std::string::npos) << details;
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
}

TEST(OpenGlValidationTest, ContextChecksReportTheFirstFailure)
{
    if (!hasDisplayServer()) {
        GTEST_SKIP() << "needs an X display with OpenGL (run under xvfb-run)";
    }
    {
        SCOPED_TRACE("valid but not current");
        QOpenGLContext context;
        context.setFormat(defaultSurfaceFormat());
        ASSERT_TRUE(context.create());
        const OpenGlValidationResult result = validateOpenGlContext(&context);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failureText, "OPENGL_CONTEXT_NOT_CURRENT " + result.details);
        EXPECT_TRUE(result.details.contains(
            "vendor=unavailable renderer=unavailable gl_version=unavailable glsl_version=unavailable"));
    }
    {
        SCOPED_TRACE("never created");
        QOpenGLContext context;
        const OpenGlValidationResult result = validateOpenGlContext(&context);
        EXPECT_EQ(result.failureText, "OPENGL_CONTEXT_INVALID " + result.details);
    }
}

// What a working display cannot show, each in a child process whose
// environment makes the driver (or the platform) fall short.
struct StartupFailureCase {
    const char* role;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* code;
    const char* detail; // a piece the details must contain
    bool needsDisplay;
};

const std::vector<StartupFailureCase>& startupFailureCases()
{
    static const std::vector<StartupFailureCase> cases = {
        {"no_context",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"QT_QPA_OFFSCREEN_NO_GLX", "1"}, {"DISPLAY", ""}},
         "OPENGL_CONTEXT_CREATE_FAILED",
         "platform=offscreen ",
         false},
        {"version_3_2", {{"MESA_GL_VERSION_OVERRIDE", "3.2"}}, "OPENGL_VERSION_INSUFFICIENT", " actual_version=3.2 ",
         true},
        // The profile is wrong too, but the version is checked first.
        {"version_3_0_no_profile", {{"MESA_GL_VERSION_OVERRIDE", "3.0"}}, "OPENGL_VERSION_INSUFFICIENT",
         " actual_version=3.0 actual_profile=none ", true},
        {"compatibility_profile", {{"MESA_GL_VERSION_OVERRIDE", "4.5COMPAT"}}, "OPENGL_CORE_PROFILE_REQUIRED",
         " actual_version=4.5 actual_profile=compatibility ", true},
    };
    return cases;
}

TEST(OpenGlValidationTest, StartupFailuresNameTheFailedCheck)
{
    const std::string role = childRole();
    for (const StartupFailureCase& c : startupFailureCases()) {
        if (role == c.role) {
            const OpenGlValidationResult result = validateOpenGlAtStartup();
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.failureText, QString::fromLatin1(c.code) + QLatin1Char(' ') + result.details);
            EXPECT_TRUE(result.details.contains(QLatin1String(c.detail))) << text(result.details);
            EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
            if (role == "no_context") {
                // Creation failed: only the requested half is described.
                EXPECT_EQ(result.details, describeRequestedSurfaceFormat(defaultSurfaceFormat()));
            } else {
                EXPECT_FALSE(result.details.contains(QLatin1String("unavailable"))) << text(result.details);
            }
            return;
        }
    }
    for (const StartupFailureCase& c : startupFailureCases()) {
        SCOPED_TRACE(c.role);
        if (c.needsDisplay && !hasDisplayServer()) {
            continue;
        }
        const auto result =
            runTestInChild("OpenGlValidationTest.StartupFailuresNameTheFailedCheck", c.role, c.environment);
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}

} // namespace
