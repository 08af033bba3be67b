#pragma once

#include <QString>
#include <QSurfaceFormat>

class QOpenGLContext;

namespace kestrivan::gui {

// Outcome of an OpenGL check. `failureText` is empty when `ok`; otherwise the
// failure code, one blank and `details`. `details` describes the requested
// and, where a context existed, the obtained format.
struct OpenGlValidationResult {
    bool ok = false;
    QString failureText;
    QString details;
};

// Desktop OpenGL 3.3 core with depth 24, stencil 8 and alpha 8.
QSurfaceFormat defaultSurfaceFormat();

// Creates a context with the default format on an off-screen surface and
// checks what the driver delivered. Needs the application object and the main
// thread; leaves no context current and no surface behind.
OpenGlValidationResult validateOpenGlAtStartup();

// Checks a context the caller has made current (null is reported too).
OpenGlValidationResult validateOpenGlContext(QOpenGLContext* context);

QString describeRequestedSurfaceFormat(const QSurfaceFormat& requested);
QString describeActualSurfaceFormat(const QSurfaceFormat& requested, const QSurfaceFormat& actual, bool isOpenGlEs,
                                    const QString& vendor, const QString& renderer, const QString& glVersion,
                                    const QString& glslVersion);
QString openGlProfileName(QSurfaceFormat::OpenGLContextProfile profile);
QString openGlRenderableTypeName(QSurfaceFormat::RenderableType type);

// The driver string `name` (GL_VENDOR etc.) of `context` as Latin-1, or
// "unavailable" when the context is not current, has no function table, or
// the driver returns none.
QString openGlDriverString(QOpenGLContext* context, unsigned int name);

OpenGlValidationResult makeOpenGlValidationFailure(const QString& code, const QString& details);

} // namespace kestrivan::gui
