#include "Features/TextCapture/BrowserContentCapture.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/BrowserFamilies.h"
#include "Features/TextCapture/CaptureLimits.h"
#include "Features/TextCapture/CaptureText.h"
#include "Features/TextCapture/PageText.h"
#include "platform/atspi/AtspiAccessibility.h"

static const FeatureLogger browserContentLog(QStringLiteral("BrowserContent"));

namespace {

// A page is read up to this many elements and about this much text; the
// text is cut to the page limit afterwards.
constexpr int kPageMaxNodes = 20000;
constexpr int kPageMaxChars = CaptureText::kPageTextLimit + 10000;

} // namespace

BrowserContentCapture::BrowserContentCapture(ApplicationDirectory directory)
    : windowCapture(directory), m_directory(std::move(directory))
{
}

QString BrowserContentCapture::cutNote()
{
    return QStringLiteral("\n\n[The page goes on; its text was cut here.]");
}

QString BrowserContentCapture::unreadablePageText(BrowserFamily family, const QString& browserName)
{
    const QString name = browserName.isEmpty() ? QStringLiteral("The browser") : browserName;
    if (family == BrowserFamily::chromium) {
        return QStringLiteral("%1 does not show its page to other programs, so only its window was read. "
                              "To let Kelm read its pages, start %1 with --force-renderer-accessibility.")
            .arg(name);
    }
    return QStringLiteral("%1 does not show its page to other programs, so only its window was read.").arg(name);
}

QCoro::Task<std::optional<QString>> BrowserContentCapture::capture(std::optional<qint32> pid, bool,
                                                                   quint32 window) const
{
    m_notice.reset();
    if (!pid || !m_directory.lookup)
        co_return std::nullopt;
    const std::optional<RunningApplication> app = m_directory.lookup(*pid);
    if (!app || app->desktopId.isEmpty())
        co_return std::nullopt;

    switch (BrowserFamilies::familyOf(app->desktopId)) {
    case BrowserFamily::firefox:
        browserContentLog.notice([&] { return QStringLiteral("Capturing browser content from Firefox browser (%1)").arg(app->desktopId); });
        co_return co_await pageText(*pid, window, BrowserFamily::firefox, app->name);
    case BrowserFamily::chromium:
        browserContentLog.notice([&] { return QStringLiteral("Capturing browser content from Chromium browser (%1)").arg(app->desktopId); });
        co_return co_await pageText(*pid, window, BrowserFamily::chromium, app->name);
    case BrowserFamily::none:
        break;
    }
    browserContentLog.notice([&] {
        return QStringLiteral("Unknown browser or non-browser app (%1), falling back to accessibility").arg(app->desktopId);
    });
    co_return co_await accessibilityFallback(*pid, window);
}

QCoro::Task<std::optional<QString>> BrowserContentCapture::pageText(qint32 pid, quint32 window,
                                                                    BrowserFamily family, const QString& browserName) const
{
    const QString familyName = family == BrowserFamily::firefox ? QStringLiteral("Firefox") : QStringLiteral("Chromium");
    const AxResult<AxDocumentSnapshot> document = co_await AtspiAccessibility::focusedDocument(
        pid, kPageMaxNodes, kPageMaxChars, CaptureLimits::pageText, AtspiAccessibility::windowHint(window));
    QString text;
    if (document.ok())
        text = PageText::flatten(document.value.root);
    if (text.isEmpty()) {
        browserContentLog.warning([&] {
            return QStringLiteral("%1 page text unavailable (%2), falling back to accessibility")
                .arg(familyName, QLatin1String(axStatusName(document.status)));
        });
        // Chromium shows other programs an empty page, or none, unless its
        // accessibility was turned on.
        if (family == BrowserFamily::chromium
            && (document.status == AxStatus::ok || document.status == AxStatus::noWindow))
            m_notice = unreadablePageText(family, browserName);
        co_return co_await accessibilityFallback(pid, window);
    }
    const bool cut = document.value.truncated || CaptureText::graphemeCount(text) > CaptureText::kPageTextLimit;
    browserContentLog.info([&] {
        return QStringLiteral("%1 page text read elements=%2 cut=%3")
            .arg(familyName)
            .arg(document.value.nodes)
            .arg(cut ? QStringLiteral("true") : QStringLiteral("false"));
    });
    if (!cut)
        co_return text;
    // The note fits within the limit with the text it ends.
    const QString note = cutNote();
    co_return CaptureText::cutToGraphemes(text, CaptureText::kPageTextLimit - CaptureText::graphemeCount(note))
        .trimmed() + note;
}

QCoro::Task<std::optional<QString>> BrowserContentCapture::accessibilityFallback(qint32 pid, quint32 window) const
{
    const QString markdown = co_await windowCapture.captureWindowContentAsMarkdown(pid, window);
    if (markdown.isEmpty())
        co_return std::nullopt;
    co_return CaptureText::cutToGraphemes(markdown, CaptureText::kPageTextLimit);
}
