/*
 * Turns a capture failure kind into a fixed sentence for the user.
 */
#include "Core/Protocols/TextCapture.h"

QString TextCaptureError::description() const
{
    switch (m_kind) {
    case Kind::accessibilityNotGranted: return QStringLiteral("Accessibility permission not granted");
    case Kind::noSelectedText: return QStringLiteral("No text is currently selected");
    case Kind::captureTimeout: return QStringLiteral("Text capture timed out");
    case Kind::clipboardError: return QStringLiteral("Could not access clipboard");
    }
    // Reached only by a value outside the enum's four kinds.
    return QStringLiteral("Text capture failed");
}
