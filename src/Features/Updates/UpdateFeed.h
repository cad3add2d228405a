#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// The update feed: one JSON object naming the latest release and the page it
// is downloaded from,
//   {"version": "0.2.0", "url": "https://example.org/kelm/download"}
// Other members are ignored.
namespace UpdateFeed {

struct Entry {
    QString version;  // as the feed writes it
    QUrl downloadPage; // http or https only
};

// The feed's entry; absent, with the reason in `error`, when the document is
// not such an object, the version is no dotted number ("1", "1.2", "1.2.3",
// optionally with a leading "v") or the page is not an http(s) address with
// a host. Pages on other schemes are refused: the address is opened in the
// user's browser, and the feed is outside input.
std::optional<Entry> parse(const QByteArray& json, QString* error = nullptr);

// Compares dotted version numbers numerically, trailing zeros ignored
// ("1.2" equals "1.2.0", "1.10" is newer than "1.9"). Negative when `a` is
// older, 0 when equal, positive when newer; absent when either is no version.
std::optional<int> compareVersions(const QString& a, const QString& b);

} // namespace UpdateFeed
