#include "Features/TextCapture/ScreenCaptureErrors.h"

QString ScreenOCRError::description() const
{
    switch (m_kind) {
    case Kind::noWindow: return QStringLiteral("No active window found for screen capture");
    case Kind::captureFailed:
        return m_detail.isEmpty() ? QStringLiteral("The screen could not be captured") : m_detail;
    case Kind::recognitionFailed:
        return m_detail.isEmpty() ? QStringLiteral("Text recognition failed") : m_detail;
    }
    return QStringLiteral("Screen capture failed");
}

QString ScreenshotError::description() const
{
    switch (m_kind) {
    case Kind::noWindow: return QStringLiteral("No active window found for screenshot");
    case Kind::captureFailed:
        return m_detail.isEmpty() ? QStringLiteral("The screen could not be captured") : m_detail;
    }
    return QStringLiteral("Screenshot failed");
}
