/*
 * Gets the selected text by trying accessibility first and the clipboard second. A capture first
 * asks whether the accessibility bus is on, then reads through it, and turns to fromClipboard only
 * when the caller allows it and the focused element has not already answered that nothing is
 * selected. What accessibility learned about the application is handed along to fill gaps in the
 * clipboard's result.
 */
#include "Features/TextCapture/TextCaptureManager.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/CaptureText.h"
#include "platform/atspi/AtspiAccessibility.h"

static const FeatureLogger textCaptureLog(QStringLiteral("TextCapture"));

TextCaptureManager::TextCaptureManager()
    : TextCaptureManager(AccessibilityCapture(), ClipboardCapture())
{
}

TextCaptureManager::TextCaptureManager(AccessibilityCapture accessibility, ClipboardCapture clipboard)
    : accessibilityCapture(std::move(accessibility)), clipboardCapture(std::move(clipboard))
{
}

bool TextCaptureManager::isAvailable() const
{
    // Only accessibility counts here; the clipboard is a fallback that each caller has to allow.
    return accessibilityCapture.isAvailable();
}

// The clipboard's own answers win; `base` supplies just the application name and bundle identifier
// where they are missing, and its other fields are dropped.
QCoro::Task<CapturedContext> TextCaptureManager::fromClipboard(std::optional<qint32> pid, CapturedContext base)
{
    CapturedContext copied = co_await clipboardCapture.captureSelectedText(pid);
    if (!copied.appName)
        copied.appName = base.appName;
    if (!copied.bundleIdentifier)
        copied.bundleIdentifier = base.bundleIdentifier;
    if (copied.selectedText) {
        textCaptureLog.info([&] {
            return QStringLiteral("Clipboard selected text capture succeeded length=%1")
                .arg(CaptureText::graphemeCount(*copied.selectedText));
        });
    }
    co_return copied;
}

QCoro::Task<CapturedContext> TextCaptureManager::captureSelectedText(std::optional<qint32> pid,
                                                                     bool allowClipboardFallback)
{
    const bool available = co_await AtspiAccessibility::isEnabled();
    textCaptureLog.info([&] {
        return QStringLiteral("Capturing selected text pid=%1 accessibilityAvailable=%2")
            .arg(pid ? QString::number(*pid) : QStringLiteral("nil"),
                 available ? QStringLiteral("true") : QStringLiteral("false"));
    });
    if (!available) {
        // Nothing was read yet, so the base is empty and the clipboard capture has to name the
        // application itself.
        if (allowClipboardFallback)
            co_return co_await fromClipboard(pid, {});
        co_return CapturedContext{};
    }

    CapturedContext context;
    try {
        context = co_await accessibilityCapture.captureSelectedText(pid);
    } catch (const TextCaptureError& error) {
        textCaptureLog.warning([&] {
            return QStringLiteral("Accessibility selected text capture failed: %1").arg(error.description());
        });
        // With the fallback allowed the error ends here, and `context` goes on as it was
        // default-constructed. Exceptions of other types are not caught.
        if (!allowClipboardFallback)
            throw;
    }

    // An empty string counts as no selection, the same as a missing one.
    if (context.selectedText && !context.selectedText->isEmpty()) {
        textCaptureLog.info([&] {
            return QStringLiteral("Accessibility selected text capture succeeded length=%1")
                .arg(CaptureText::graphemeCount(*context.selectedText));
        });
        co_return context;
    }
    // The focused text element said nothing is selected: a copy would find
    // no more (and some editors copy the current line then).
    if (allowClipboardFallback && !context.selectionAnswered)
        co_return co_await fromClipboard(pid, context);
    textCaptureLog.debug([] {
        return QStringLiteral("Accessibility capture returned no selected text; skipping clipboard fallback");
    });
    // Still worth returning without a selection: the context may name the application.
    co_return context;
}
