#pragma once

// The browsers whose page Kelm reads, by desktop id (the desktop-file id, or
// the WM_CLASS class in lower case). Membership is exact and case-sensitive.
#include <QSet>
#include <QString>

enum class BrowserFamily { none, firefox, chromium };

namespace BrowserFamilies {

const QSet<QString>& firefoxDesktopIds();
const QSet<QString>& chromiumDesktopIds();

// The Firefox set is consulted first.
BrowserFamily familyOf(const QString& desktopId);

} // namespace BrowserFamilies
