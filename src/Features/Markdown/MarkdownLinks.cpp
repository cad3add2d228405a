#include "Features/Markdown/MarkdownLinks.h"

#include "platform/process/UserLaunch.h"

namespace MarkdownLinks {

bool isOpenable(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme();   // QUrl keeps schemes in lower case
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty() && url.host().isEmpty();
    return false;
}

bool isOpenable(const QString& link)
{
    if (link.isEmpty())
        return false;
    // Control characters and spaces have no place in a destination that
    // cmark produced; a string that carries them came from elsewhere.
    for (QChar c : link) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return isOpenable(QUrl(link, QUrl::StrictMode));
}

bool open(const QString& link, const Opener& opener)
{
    if (!opener || !isOpenable(link))
        return false;
    return opener(QUrl(link, QUrl::StrictMode));
}

bool open(const QString& link)
{
    return open(link, [](const QUrl& url) { return UserLaunch::openUrl(url); });
}

}
