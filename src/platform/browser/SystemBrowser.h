#pragma once

#include <QUrl>

// The user's web browser, for pages that need a person (an OAuth sign-in).
namespace SystemBrowser {

// Opens an http or https address in the desktop's default browser
// (QDesktopServices: xdg-open, or $BROWSER where there is none). False for
// any other scheme, or when no browser could be started.
bool open(const QUrl& url);

} // namespace SystemBrowser
