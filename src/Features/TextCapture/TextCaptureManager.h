#pragma once

// What the command bar asks for a selection: the accessibility capture, and
// when the caller allows it, the clipboard as a second way.
#include "Features/TextCapture/AccessibilityCapture.h"
#include "Features/TextCapture/ClipboardCapture.h"

class TextCaptureManager : public TextCaptureStrategy {
public:
    TextCaptureManager();
    TextCaptureManager(AccessibilityCapture accessibility, ClipboardCapture clipboard);

    bool isAvailable() const override;

    // With the accessibility bus off: an empty context (or, when allowed,
    // the clipboard's). Otherwise the accessibility capture's result; its
    // error is logged and thrown on, unless the clipboard may take over. A
    // result without a selection is returned as it is, or completed from the
    // clipboard when allowed.
    QCoro::Task<CapturedContext> captureSelectedText(std::optional<qint32> pid, bool allowClipboardFallback);
    QCoro::Task<CapturedContext> captureSelectedText() override { return captureSelectedText(std::nullopt, false); }

private:
    QCoro::Task<CapturedContext> fromClipboard(std::optional<qint32> pid, CapturedContext base);

    AccessibilityCapture accessibilityCapture;
    ClipboardCapture clipboardCapture;
};
