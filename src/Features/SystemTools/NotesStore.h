#pragma once

#include "Features/SystemTools/FileToolSupport.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

// The user's notes: a folder of Markdown files. A note's name is its file
// name without ".md"; its date is the file's modification time. Titles pass
// through safeFileNameComponent, so no title reaches outside the folder.
class NotesStore {
public:
    struct Note {
        QString name;
        QString path;
        QDateTime modified;
    };

    // A failure to read or write the folder; what() is the text shown.
    class Error : public std::runtime_error {
    public:
        explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
        QString description() const { return QString::fromUtf8(what()); }
    };

    explicit NotesStore(QString folder);

    // "<XDG documents folder>/Notes".
    static QString defaultFolder();

    const QString& folder() const { return m_folder; }

    // Every note, newest first (then by name). A folder that does not exist
    // holds no notes.
    QList<Note> notes() const;

    // The note named `title` (as its file name would be), compared without
    // regard to case; a note whose name matches exactly wins, then the
    // newest.
    std::optional<Note> find(const QString& title) const;

    // A new note; an existing note is never overwritten: a name already
    // taken becomes "Title (2)", "Title (3)" ... The folder is created when
    // missing.
    Note create(const QString& title, const QString& body);

    // Notes are read up to the file tools' limit; a longer note comes back
    // cut there, with a last line that says so.
    static constexpr qint64 maxReadBytes = FileToolSupport::maxReadBytes;

    // The note's text. A note that is a link to a file outside the folder is
    // refused (Error), as is one that is no regular file.
    QString read(const Note& note) const;

    // Adds a line break and `text` at the end of the note; refused like
    // read.
    void append(const Note& note, const QString& text);

    // The file-name form of a title, without ".md".
    static QString nameFor(const QString& title);

private:
    // Opens `file` on the note, once it is known to lie inside the folder.
    void openInside(const Note& note, QIODevice::OpenMode mode, QFile* file) const;

    QString m_folder;
};
