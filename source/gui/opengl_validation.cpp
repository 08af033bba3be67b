#include "gui/opengl_validation.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <memory>

namespace kestrivan::gui {
namespace {

constexpr unsigned int kGlVendor = 0x1F00;
constexpr unsigned int kGlRenderer = 0x1F01;
constexpr unsigned int kGlVersion = 0x1F02;
constexpr unsigned int kGlShadingLanguageVersion = 0x8B8C;

QString unavailable()
{
    return QStringLiteral("unavailable");
}

} // namespace

QSurfaceFormat defaultSurfaceFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    format.setAlphaBufferSize(8);
    return format;
}

QString openGlProfileName(QSurfaceFormat::OpenGLContextProfile profile)
{
    switch (profile) {
    case QSurfaceFormat::NoProfile:
        return QStringLiteral("none");
    case QSurfaceFormat::CoreProfile:
        return QStringLiteral("core");
    case QSurfaceFormat::CompatibilityProfile:
        return QStringLiteral("compatibility");
    }
    return QStringLiteral("invalid");
}

QString openGlRenderableTypeName(QSurfaceFormat::RenderableType type)
{
    switch (type) {
    case QSurfaceFormat::DefaultRenderableType:
        return QStringLiteral("default");
    case QSurfaceFormat::OpenGL:
        return QStringLiteral("desktop_opengl");
    case QSurfaceFormat::OpenGLES:
        return QStringLiteral("opengl_es");
    case QSurfaceFormat::OpenVG:
        return QStringLiteral("openvg");
    }
    return QStringLiteral("invalid");
}

// Filled in one pass, so text inside a substituted value (a driver string,
// say) can never be taken for a later placeholder.
QString describeRequestedSurfaceFormat(const QSurfaceFormat& requested)
{
    return QStringLiteral("platform=%1 requested_version=%2.%3 requested_profile=%4 requested_type=%5 "
                          "requested_depth_bits=%6 requested_stencil_bits=%7 requested_alpha_bits=%8")
        .arg(QGuiApplication::platformName(), QString::number(requested.majorVersion()),
             QString::number(requested.minorVersion()), openGlProfileName(requested.profile()),
             openGlRenderableTypeName(requested.renderableType()), QString::number(requested.depthBufferSize()),
             QString::number(requested.stencilBufferSize()), QString::number(requested.alphaBufferSize()));
}

QString describeActualSurfaceFormat(const QSurfaceFormat& requested, const QSurfaceFormat& actual, bool isOpenGlEs,
                                    const QString& vendor, const QString& renderer, const QString& glVersion,
                                    const QString& glslVersion)
{
    return QStringLiteral("%1 actual_version=%2.%3 actual_profile=%4 actual_type=%5 actual_depth_bits=%6 "
                          "actual_stencil_bits=%7 actual_alpha_bits=%8 is_opengl_es=%9 vendor=%10 renderer=%11 "
                          "gl_version=%12 glsl_version=%13")
        .arg(describeRequestedSurfaceFormat(requested), QString::number(actual.majorVersion()),
             QString::number(actual.minorVersion()), openGlProfileName(actual.profile()),
             openGlRenderableTypeName(actual.renderableType()), QString::number(actual.depthBufferSize()),
             QString::number(actual.stencilBufferSize()), QString::number(actual.alphaBufferSize()),
             isOpenGlEs ? QStringLiteral("1") : QStringLiteral("0"), vendor, renderer, glVersion, glslVersion);
}

QString openGlDriverString(QOpenGLContext* context, unsigned int name)
{
    if (context == nullptr || QOpenGLContext::currentContext() != context) {
        return unavailable();
    }
    QOpenGLFunctions* functions = context->functions();
    if (functions == nullptr) {
        return unavailable();
    }
    const GLubyte* text = functions->glGetString(name);
    if (text == nullptr) {
        return unavailable();
    }
    return QString::fromLatin1(reinterpret_cast<const char*>(text));
}

OpenGlValidationResult makeOpenGlValidationFailure(const QString& code, const QString& details)
{
    return OpenGlValidationResult{false, code + QLatin1Char(' ') + details, details};
}

OpenGlValidationResult validateOpenGlContext(QOpenGLContext* context)
{
    const QSurfaceFormat requested = defaultSurfaceFormat();
    if (context == nullptr) {
        const QString code = QStringLiteral("OPENGL_CONTEXT_MISSING");
        return OpenGlValidationResult{false, code, code};
    }
    const QSurfaceFormat actual = context->format();
    QString vendor = unavailable();
    QString renderer = unavailable();
    QString glVersion = unavailable();
    QString glslVersion = unavailable();
    QOpenGLContext* const current = QOpenGLContext::currentContext();
    if (current == context) {
        if (QOpenGLFunctions* functions = context->functions()) {
            functions->initializeOpenGLFunctions();
            vendor = openGlDriverString(context, kGlVendor);
            renderer = openGlDriverString(context, kGlRenderer);
            glVersion = openGlDriverString(context, kGlVersion);
            glslVersion = openGlDriverString(context, kGlShadingLanguageVersion);
        }
    }
    const bool isOpenGlEs = context->isOpenGLES();
    const QString details =
        describeActualSurfaceFormat(requested, actual, isOpenGlEs, vendor, renderer, glVersion, glslVersion);

    const auto fail = [&details](const char* code) {
        return makeOpenGlValidationFailure(QString::fromLatin1(code), details);
    };
    if (!context->isValid()) {
        return fail("OPENGL_CONTEXT_INVALID");
    }
    if (current != context) {
        return fail("OPENGL_CONTEXT_NOT_CURRENT");
    }
    if (isOpenGlEs) {
        return fail("OPENGL_ES_NOT_SUPPORTED");
    }
    if (actual.version() < requested.version()) {
        return fail("OPENGL_VERSION_INSUFFICIENT");
    }
    if (actual.profile() != QSurfaceFormat::CoreProfile) {
        return fail("OPENGL_CORE_PROFILE_REQUIRED");
    }
    if (actual.depthBufferSize() < requested.depthBufferSize()) {
        return fail("OPENGL_DEPTH_BUFFER_INSUFFICIENT");
    }
    for (const QString* text : {&vendor, &renderer, &glVersion, &glslVersion}) {
        if (*text == unavailable()) {
            return fail("OPENGL_DRIVER_STRINGS_UNAVAILABLE");
        }
    }
    return OpenGlValidationResult{true, QString(), details};
}

OpenGlValidationResult validateOpenGlAtStartup()
{
    const QSurfaceFormat requested = defaultSurfaceFormat();
    // Declared before the surface, so the surface is destroyed first.
    const auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(requested);
    if (!context->create()) {
        return makeOpenGlValidationFailure(QStringLiteral("OPENGL_CONTEXT_CREATE_FAILED"),
                                           describeRequestedSurfaceFormat(requested));
    }
    const QString details = describeActualSurfaceFormat(requested, context->format(), context->isOpenGLES(),
                                                        unavailable(), unavailable(), unavailable(), unavailable());
    const auto surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(context->format());
    surface->create();
    if (!surface->isValid()) {
        return makeOpenGlValidationFailure(QStringLiteral("OPENGL_OFFSCREEN_SURFACE_CREATE_FAILED"), details);
    }
    if (!context->makeCurrent(surface.get())) {
        return makeOpenGlValidationFailure(QStringLiteral("OPENGL_CONTEXT_MAKE_CURRENT_FAILED"), details);
    }
    OpenGlValidationResult result = validateOpenGlContext(context.get());
    context->doneCurrent();
    return result;
}

} // namespace kestrivan::gui
