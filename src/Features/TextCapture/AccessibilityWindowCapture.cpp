#include "Features/TextCapture/AccessibilityWindowCapture.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/CaptureLimits.h"
#include "Features/TextCapture/CaptureText.h"
#include "Features/TextCapture/WindowMarkdown.h"
#include "platform/atspi/AtspiAccessibility.h"

#include <QCursor>

static const FeatureLogger windowCaptureLog(QStringLiteral("WindowCapture"));

AccessibilityWindowCapture::AccessibilityWindowCapture(ApplicationDirectory directory)
    : pointerPosition([] { return QCursor::pos(); }), m_directory(std::move(directory))
{
}

QCoro::Task<QString> AccessibilityWindowCapture::captureWindowContentAsMarkdown(std::optional<qint32> pid,
                                                                               quint32 window) const
{
    windowCaptureLog.debug([&] {
        return QStringLiteral("Starting accessibility window capture pid=%1")
            .arg(pid ? QString::number(*pid) : QStringLiteral("frontmost"));
    });

    std::optional<RunningApplication> app;
    if (pid && m_directory.lookup)
        app = m_directory.lookup(*pid);
    if (!app) {
        const std::optional<qint32> front = m_directory.frontmostPid ? m_directory.frontmostPid() : std::nullopt;
        if (front && m_directory.lookup)
            app = m_directory.lookup(*front);
        if (front && !app)
            app = RunningApplication{*front, QString(), QString()};
    }
    if (!app) {
        windowCaptureLog.warning([] {
            return QStringLiteral("Accessibility window capture could not resolve a target application");
        });
        co_return QString();
    }
    const QString appName = app->name.isEmpty() ? QStringLiteral("Unknown App") : app->name;

    const QPoint pointer = pointerPosition ? pointerPosition() : QCursor::pos();
    const AxWalkLimits limits = WindowMarkdown::limitsFor(WindowMarkdown::regionAround(pointer));
    // A window of another process than the one asked about is no hint.
    const AxWindowHint hint = app->pid == pid ? AtspiAccessibility::windowHint(window) : AxWindowHint();
    const AxResult<AxWindowSnapshot> snapshot =
        co_await AtspiAccessibility::focusedWindow(app->pid, limits, CaptureLimits::windowText, hint);
    if (!snapshot.ok()) {
        windowCaptureLog.debug([&] {
            return QStringLiteral("Accessibility window capture status=%1").arg(QLatin1String(axStatusName(snapshot.status)));
        });
        windowCaptureLog.warning([&] {
            return QStringLiteral("Accessibility window capture found no focused window for app=%1").arg(appName);
        });
        co_return QString();
    }

    // The bus gives an empty name for a window without a title; X11 tells a
    // missing title ("Untitled") from an empty one.
    const std::optional<QString> title = !snapshot.value.title.isEmpty()
        ? std::optional<QString>(snapshot.value.title)
        : (hint.frame ? hint.title : app->windowTitle);
    const WindowMarkdown::Rendered rendered = WindowMarkdown::render(snapshot.value.root, appName, title, limits);
    if (snapshot.value.cut)
        windowCaptureLog.warning([&] {
            return QStringLiteral("Accessibility window capture cut at the time limit app=%1 elements=%2")
                .arg(appName)
                .arg(rendered.elementCount);
        });
    windowCaptureLog.info([&] {
        return QStringLiteral("Accessibility window capture completed app=%1 elements=%2 characters=%3")
            .arg(appName)
            .arg(rendered.elementCount)
            .arg(CaptureText::graphemeCount(rendered.markdown));
    });
    co_return rendered.markdown;
}
