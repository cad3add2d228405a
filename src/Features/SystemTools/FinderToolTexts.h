#pragma once

#include "Features/SystemTools/ShortcutsFolder.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

// The texts and file operations of the file-manager and automation tools.
namespace FinderToolTexts {

// A path the tools can't act on; what() is the text shown.
class PathError : public std::runtime_error {
public:
    explicit PathError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The user's Downloads and Desktop folders, as the XDG user folders name them
// (their names may be localised).
QString downloadsFolder();
QString desktopFolder();

// What the listings run: "ls -lt --zero <folder>", the long format, newest
// first, each line ended by a NUL instead of a line feed (a file name may
// hold line feeds).
QStringList listingArguments(const QString& folder);

// The first 21 lines of such a listing (its total line and the 20 newest
// entries), one to a line with their hidden characters written out, or
// `emptyMessage` when there is nothing. What follows the last NUL is the
// runner's notes (bytes that are not UTF-8), kept as they are.
QString listingText(const QString& listing, const QString& emptyMessage);

// Throws PathError unless `path` is a full path to something that exists.
void requireExisting(const QString& path);

// Moves `path` to the desktop's trash (the freedesktop.org trash, from which
// file managers and trash-restore put it back): "Moved to trash: " and the
// path.
QString moveToTrash(const QString& path);

// "No shortcuts found." or the names, one to a line; then a line for each
// executable file that is not run, with the reason.
QString shortcutListText(const QStringList& names, const QList<ShortcutsFolder::Refused>& refused = {});

// What an automation printed, or "Shortcut '<name>' executed." when nothing.
QString shortcutRunText(const QString& name, const QString& output);

} // namespace FinderToolTexts
