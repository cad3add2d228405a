#include "platform/browser/SystemBrowser.h"

#include "platform/process/UserLaunch.h"

namespace SystemBrowser {

bool open(const QUrl& url)
{
    // Only web pages: the address comes from a server's metadata.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return false;
    return UserLaunch::openUrl(url);
}

} // namespace SystemBrowser
