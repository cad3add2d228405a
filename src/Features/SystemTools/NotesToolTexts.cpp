/*
 * Turns calls on a NotesStore into the text a tool answers with. Note names and titles pass
 * through shown before they are displayed, while matching starts from the raw ones. An empty
 * listing, a search without hits and a missing note each give a sentence, not an error; what the
 * store throws passes through uncaught.
 */
#include "Features/SystemTools/NotesToolTexts.h"

#include "Core/Text/ControlCharacters.h"
#include "Features/SystemTools/ToolDateText.h"

#include <QStringList>

namespace NotesToolTexts {

namespace {

// A note's name is one line of the result whatever its file name holds: a
// line break in it would read as another note.
QString shown(const QString& name)
{
    return ControlCharacters::shownVisibly(name);
}

QString notFound(const QString& title)
{
    // Trimming drops the space after the colon when the title is empty.
    return (QStringLiteral("No note found with title: ") + shown(title)).trimmed();
}

// The note by its title, or by its name as a list showed it.
std::optional<NotesStore::Note> findNote(const NotesStore& store, const QString& title)
{
    if (std::optional<NotesStore::Note> note = store.find(title))
        return note;
    for (const NotesStore::Note& note : store.notes()) {
        // Names that shown leaves unchanged are skipped, as store.find has already had its chance
        // at them. For the others the shown form is compared, so a name copied from a listing
        // still leads to its note.
        if (note.name != shown(note.name) && shown(note.name).compare(title, Qt::CaseInsensitive) == 0)
            return note;
    }
    return std::nullopt;
}

} // namespace

QString list(const NotesStore& store, std::optional<qint64> count)
{
    // A count of zero or less skips the folder scan and ends in "No notes found."
    const qint64 limit = count.value_or(10);
    ToolDateFormat dates;
    QStringList lines;
    if (limit > 0) {
        for (const NotesStore::Note& note : store.notes()) {
            if (lines.size() >= limit)
                break;
            lines.append(shown(note.name) + QStringLiteral(" (modified: ") + dates.text(note.modified)
                         + QLatin1Char(')'));
        }
    }
    const QString text = lines.join(QLatin1Char('\n')).trimmed();
    return text.isEmpty() ? QStringLiteral("No notes found.") : text;
}

QString search(const NotesStore& store, const std::optional<QString>& keyword)
{
    const QString wanted = keyword.value_or(QString());
    QStringList names;
    for (const NotesStore::Note& note : store.notes()) {
        // An empty keyword is contained in every name, so a search without one lists all notes.
        if (note.name.contains(wanted, Qt::CaseInsensitive))
            names.append(shown(note.name));
    }
    const QString text = names.join(QLatin1Char('\n')).trimmed();
    return text.isEmpty() ? (QStringLiteral("No notes matching: ") + shown(wanted)).trimmed() : text;
}

QString create(NotesStore& store, const std::optional<QString>& title, const std::optional<QString>& body)
{
    // An absent title becomes an empty one, for which the store picks the name.
    const NotesStore::Note note = store.create(title.value_or(QString()), body.value_or(QString()));
    // The name the note got: a title that was taken or held a "/" differs.
    return (QStringLiteral("Created note: ") + shown(note.name)).trimmed();
}

QString read(const NotesStore& store, const std::optional<QString>& title)
{
    const QString wanted = title.value_or(QString());
    const std::optional<NotesStore::Note> note = findNote(store, wanted);
    if (!note)
        return notFound(wanted);
    // A note that holds nothing but white space gives an empty answer, not a sentence.
    return store.read(*note).trimmed();
}

QString append(NotesStore& store, const std::optional<QString>& title, const std::optional<QString>& text)
{
    const QString wanted = title.value_or(QString());
    const std::optional<NotesStore::Note> note = findNote(store, wanted);
    if (!note)
        return notFound(wanted);
    store.append(*note, text.value_or(QString()));
    // This repeats the title as it was asked for, which can differ in case from the name of the
    // note written to.
    return (QStringLiteral("Appended text to note: ") + shown(wanted)).trimmed();
}

} // namespace NotesToolTexts
