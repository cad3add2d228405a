#pragma once

#include <QDateTime>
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

    // The note's text.
    QString read(const Note& note) const;

    // Adds a line break and `text` at the end of the note.
    void append(const Note& note, const QString& text);

    // The file-name form of a title, without ".md".
    static QString nameFor(const QString& title);

private:
    QString m_folder;
};
