#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

// Programs Kelm opens for the user (a browser, a file manager, a document's
// viewer) outlive Kelm. Kelm is the subreaper of its descendants, so such a
// program, started detached, becomes Kelm's child like the orphans that tool
// runs and MCP servers leave behind; what tells them apart is the session it
// was started in, which is noted here. Everything Kelm opens for the user
// goes through these functions.
namespace UserLaunch {

// Opens `url` with the desktop's handler (QDesktopServices).
bool openUrl(const QUrl& url);

// Starts `program` detached, in a session of its own; `pid` gets its id.
bool startDetached(const QString& program, const QStringList& arguments, qint64* pid = nullptr);

// The sessions begun by what was opened for the user.
QSet<qint64> sessions();

} // namespace UserLaunch
