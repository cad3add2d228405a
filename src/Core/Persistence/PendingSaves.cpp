/*
 * Tracks work in flight in a process-wide table: constructing a Hold adds an entry, destroying it
 * removes the entry, and the query functions read the table under its mutex. A JSON file of names,
 * guarded by a second mutex, outlives the process: one function adds to it, another reads and
 * removes it. The two parts share no state, so a caller has to carry names from the table to the
 * file.
 */
#include "Core/Persistence/PendingSaves.h"

#include "Core/Paths/KelmPaths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <map>
#include <mutex>

namespace {

struct Pending {
    QString what;
    QString shownAs;
};

struct Registry {
    std::mutex mutex;
    // Ids only grow, so the map's key order is the order in which the holds were made.
    std::map<quint64, Pending> pending;
    quint64 next = 1;
};

// Never destroyed: the quit watchdog may ask while the process exits.
Registry& registry()
{
    static auto* shared = new Registry;
    return *shared;
}

// The quit's record and the next start's read never overlap, but the
// watchdog and the interface thread might both record.
std::mutex& fileMutex()
{
    static auto* shared = new std::mutex;
    return *shared;
}

// A file that is missing or is not a JSON array gives an empty list; entries that are not strings
// are skipped.
QStringList readNames(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    for (const QJsonValue& value : QJsonDocument::fromJson(file.readAll()).array()) {
        if (value.isString())
            names.append(value.toString());
    }
    return names;
}

} // namespace

namespace PendingSaves {

Hold::Hold(const QString& what, const QString& shownAs)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    m_id = r.next++;
    r.pending.emplace(m_id, Pending{what, shownAs.isEmpty() ? what : shownAs});
}

Hold::~Hold()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.pending.erase(m_id);
}

int count()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return int(r.pending.size());
}

QStringList descriptions()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    QStringList out;
    for (const auto& [id, pending] : r.pending)
        out.append(pending.what);
    return out;
}

QStringList shownNames()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    QStringList out;
    for (const auto& [id, pending] : r.pending)
        out.append(pending.shownAs);
    return out;
}

QString unsavedFilePath()
{
    return KelmPaths::dataDirectory() + QStringLiteral("/unsaved-at-quit.json");
}

void keepUnsavedForNextStart(const QStringList& names)
{
    if (names.isEmpty())
        return;
    std::lock_guard lock(fileMutex());
    const QString path = unsavedFilePath();
    QStringList all = readNames(path);
    // The commit replaces the whole file, so earlier names are written back too: [A] kept before
    // and [B] now give [A, B].
    all.append(names);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(QJsonArray::fromStringList(all)).toJson(QJsonDocument::Compact));
    file.commit();
}

QStringList takeUnsavedFromLastQuit()
{
    std::lock_guard lock(fileMutex());
    const QString path = unsavedFilePath();
    const QStringList names = readNames(path);
    // Removed under the same lock as the read, so names recorded by another thread cannot fall
    // between the two.
    QFile::remove(path);
    return names;
}

QuitNotice& QuitNotice::shared()
{
    static auto* notice = new QuitNotice; // lives for the process
    return *notice;
}

} // namespace PendingSaves
