#include "Features/TextCapture/AccessibilityCapture.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/CaptureLimits.h"
#include "Features/TextCapture/CaptureText.h"
#include "Features/TextCapture/PageText.h"
#include "platform/atspi/AtspiAccessibility.h"

static const FeatureLogger accessibilityCaptureLog(QStringLiteral("TextCapture"));

namespace {

QString pidText(std::optional<qint32> pid)
{
    return pid ? QString::number(*pid) : QStringLiteral("nil");
}

} // namespace

AccessibilityCapture::AccessibilityCapture(ApplicationDirectory directory)
    : m_directory(std::move(directory))
{
}

bool AccessibilityCapture::isAvailable() const
{
    return AtspiAccessibility::isEnabledBlocking();
}

QCoro::Task<CapturedContext> AccessibilityCapture::captureSelectedText(std::optional<qint32> pid)
{
    if (!co_await AtspiAccessibility::isEnabled()) {
        accessibilityCaptureLog.warning([] { return QStringLiteral("Accessibility capture requested without permission"); });
        throw TextCaptureError(TextCaptureError::Kind::accessibilityNotGranted);
    }
    accessibilityCaptureLog.debug([&] { return QStringLiteral("Starting accessibility capture pid=%1").arg(pidText(pid)); });

    // Without a pid the element comes from the application in front (the
    // desktop's view, else the bus's active window).
    std::optional<qint32> target = pid;
    if (!target && m_directory.frontmostPid)
        target = m_directory.frontmostPid();
    if (!target) {
        const auto active = co_await AtspiAccessibility::activeApplicationPid(CaptureLimits::selection);
        if (active.ok())
            target = active.value;
    }
    if (!target) {
        accessibilityCaptureLog.warning([] { return QStringLiteral("Accessibility capture found no focused UI element"); });
        throw TextCaptureError(TextCaptureError::Kind::noSelectedText);
    }

    const AxResult<AxFocusedText> focus = co_await AtspiAccessibility::focusedText(*target, CaptureLimits::selection);
    if (focus.status == AxStatus::timedOut) {
        accessibilityCaptureLog.warning([&] {
            return QStringLiteral("Accessibility capture timed out pid=%1").arg(*target);
        });
        throw TextCaptureError(TextCaptureError::Kind::captureTimeout);
    }
    if (focus.status != AxStatus::ok && focus.status != AxStatus::protectedField) {
        // Only the source process is asked: the focused element of another
        // application never stands in for it.
        accessibilityCaptureLog.debug([&] {
            return QStringLiteral("App-level focused element lookup failed with code=%1").arg(int(focus.status));
        });
        accessibilityCaptureLog.warning([] { return QStringLiteral("Accessibility capture found no focused UI element"); });
        throw TextCaptureError(TextCaptureError::Kind::noSelectedText);
    }

    std::optional<QString> selection;
    if (focus.status == AxStatus::ok && focus.value.selectedText && !focus.value.selectedText->isEmpty())
        selection = focus.value.selectedText;
    // A page's selection names its elements by U+FFFC: it is read as the
    // page is, each element in place of its character.
    if (focus.status == AxStatus::ok && focus.value.selectedContent) {
        const QString text = PageText::flatten(*focus.value.selectedContent);
        if (!text.isEmpty())
            selection = text;
    }
    if (!selection) {
        accessibilityCaptureLog.debug([&] {
            return QStringLiteral("Accessibility capture returned empty selection code=%1").arg(int(focus.status));
        });
    }

    CapturedContext context;
    context.selectedText = selection;
    context.selectionAnswered = focus.status == AxStatus::ok && focus.value.selectionAnswered;
    context.focusedElement = focus.value.element;
    if (m_directory.lookup) {
        if (const auto app = m_directory.lookup(*target)) {
            if (!app->name.isEmpty())
                context.appName = app->name;
            if (!app->desktopId.isEmpty())
                context.bundleIdentifier = app->desktopId;
        }
    }
    accessibilityCaptureLog.info([&] {
        return QStringLiteral("Accessibility capture completed app=%1 hasText=%2 length=%3")
            .arg(context.appName.value_or(QStringLiteral("unknown")),
                 selection ? QStringLiteral("true") : QStringLiteral("false"))
            .arg(selection ? CaptureText::graphemeCount(*selection) : 0);
    });
    co_return context;
}

void AccessibilityCapture::requestPermission()
{
    accessibilityCaptureLog.notice([] { return QStringLiteral("Prompting for accessibility permission"); });
    AtspiAccessibility::setEnabledBlocking(true);
}
