#include "Features/TextCapture/BrowserFamilies.h"

namespace BrowserFamilies {

const QSet<QString>& firefoxDesktopIds()
{
    static const QSet<QString> ids = {
        QStringLiteral("firefox"),          QStringLiteral("firefox-esr"),
        QStringLiteral("org.mozilla.firefox"), QStringLiteral("librewolf"),
        QStringLiteral("io.gitlab.librewolf-community"), QStringLiteral("waterfox"),
        QStringLiteral("floorp"),           QStringLiteral("one.ablaze.floorp"),
        QStringLiteral("mullvad-browser"),
    };
    return ids;
}

const QSet<QString>& chromiumDesktopIds()
{
    static const QSet<QString> ids = {
        QStringLiteral("chromium"),            QStringLiteral("chromium-browser"),
        QStringLiteral("org.chromium.Chromium"), QStringLiteral("google-chrome"),
        QStringLiteral("google-chrome-beta"),  QStringLiteral("google-chrome-unstable"),
        QStringLiteral("com.google.Chrome"),   QStringLiteral("brave-browser"),
        QStringLiteral("com.brave.Browser"),   QStringLiteral("microsoft-edge"),
        QStringLiteral("microsoft-edge-beta"), QStringLiteral("com.microsoft.Edge"),
        QStringLiteral("vivaldi"),             QStringLiteral("vivaldi-stable"),
        QStringLiteral("com.vivaldi.Vivaldi"), QStringLiteral("opera"),
        QStringLiteral("com.opera.Opera"),     QStringLiteral("yandex-browser"),
    };
    return ids;
}

BrowserFamily familyOf(const QString& desktopId)
{
    if (firefoxDesktopIds().contains(desktopId))
        return BrowserFamily::firefox;
    if (chromiumDesktopIds().contains(desktopId))
        return BrowserFamily::chromium;
    return BrowserFamily::none;
}

} // namespace BrowserFamilies
