#include "Features/TextCapture/AppContextCapture.h"

#include "Core/Logging/FeatureLogger.h"
#include "Features/TextCapture/AppContextRules.h"
#include "Features/TextCapture/BrowserFamilies.h"
#include "Features/TextCapture/CaptureLimits.h"
#include "Features/TextCapture/CaptureText.h"
#include "platform/atspi/AtspiAccessibility.h"

static const FeatureLogger appContextLog(QStringLiteral("AppContext"));

namespace {

QString flag(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

AppContextCapture::AppContextCapture(ApplicationDirectory directory)
    : m_directory(std::move(directory))
{
}

QCoro::Task<std::optional<QString>> AppContextCapture::capture(std::optional<qint32> pid,
                                                               std::optional<QString> givenName, quint32 window) const
{
    appContextLog.debug([&] {
        return QStringLiteral("Capturing app context pid=%1 appName=%2")
            .arg(pid ? QString::number(*pid) : QStringLiteral("nil"), givenName.value_or(QStringLiteral("unknown")));
    });

    if (!pid) {
        const auto text = AppContextRules::contextText(givenName, std::nullopt, std::nullopt);
        appContextLog.info([&] {
            return QStringLiteral("App context capture completed without pid hasContext=%1").arg(flag(text.has_value()));
        });
        co_return text;
    }

    const std::optional<RunningApplication> app = m_directory.lookup ? m_directory.lookup(*pid) : std::nullopt;
    std::optional<QString> name = givenName;
    if (!name && app)
        name = !app->name.isEmpty() ? app->name : app->desktopId;
    const QString desktopId = app ? app->desktopId : QString();

    const AxWindowHint hint = AtspiAccessibility::windowHint(window);
    std::optional<QString> title;
    const AxResult<QString> titleRead =
        co_await AtspiAccessibility::focusedWindowTitle(*pid, CaptureLimits::windowTitle, hint);
    if (titleRead.ok())
        title = titleRead.value;
    else
        appContextLog.debug([&] {
            return QStringLiteral("App context window title unavailable status=%1")
                .arg(QLatin1String(axStatusName(titleRead.status)));
        });
    // Programs without accessibility (xterm, Tk) still have the title X11
    // holds for their window.
    if (!CaptureText::normalized(title) && hint.frame)
        title = hint.title;
    else if (!CaptureText::normalized(title) && app && app->windowTitle)
        title = app->windowTitle;

    std::optional<QString> url;
    const BrowserFamily family = desktopId.isEmpty() ? BrowserFamily::none : BrowserFamilies::familyOf(desktopId);
    if (family != BrowserFamily::none && CaptureText::normalized(name)) {
        // The page's own address first, from the browser's document element.
        const AxResult<QString> document =
            co_await AtspiAccessibility::focusedDocumentUrl(*pid, CaptureLimits::addressSearch, hint);
        if (document.ok())
            url = AppContextRules::normalizedBrowserURLCandidate(document.value);
        if (!url) {
            const std::function<bool(const AxNode&)> stopAt = [](const AxNode& n) {
                return AppContextRules::immediateAddress(n).has_value();
            };
            const AxSearchLimits limits;
            const AxResult<std::vector<AxNode>> examined =
                co_await AtspiAccessibility::searchFocusedWindow(*pid, limits, stopAt, CaptureLimits::addressSearch,
                                                                 hint);
            if (examined.ok())
                url = AppContextRules::findBrowserURL(examined.value);
            if (url)
                appContextLog.notice([] { return QStringLiteral("Recovered browser URL from accessibility fallback"); });
        }
    }

    const auto text = AppContextRules::contextText(name, title, url);
    appContextLog.info([&] {
        return QStringLiteral("App context capture completed hasContext=%1 includesWindowTitle=%2 includesURL=%3")
            .arg(flag(text.has_value()), flag(CaptureText::normalized(title).has_value()),
                 flag(CaptureText::normalized(url).has_value()));
    });
    co_return text;
}
