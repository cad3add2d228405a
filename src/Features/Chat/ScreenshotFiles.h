#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Screenshots opened from a chat bubble go to private files: a folder only
// this user can enter (0700) holding files only this user can read (0600),
// each with a unique name, so other local users can neither read a
// screenshot nor plant a file or link under a name the viewer will open.
namespace ScreenshotFiles {

// The folder, created (or repaired to 0700) on demand. Absent when it
// cannot be made private: it exists but is not a directory of ours, or is
// a symbolic link.
std::optional<QString> privateFolder(const QString& base);

// Writes the bytes to a new file in the private folder under `base`; the
// file's path, or absent when anything failed (nothing is left behind).
std::optional<QString> writePrivateCopy(const QByteArray& bytes, const QString& base);

// The base folder used by the application: the user's runtime folder when
// there is one, else the temporary folder.
QString defaultBase();

} // namespace ScreenshotFiles
