/*
 * Reads and writes calendar events and to-dos kept as iCalendar files in folders. A listing first
 * asks the inotify watch which folders changed and rescans those, then checks each file's stat
 * data against the cache, parses again those that differ or were read too soon after a change, and
 * hands the digested events to an OccurrenceCollector. Digests outlive the parsed tree, so
 * whatever their open rules point to is copied before the tree is freed. To-dos bypass the cache
 * and are parsed on each call. Writes replace whole files and leave the cache alone; the next
 * listing notices them from the watch and the stat data.
 */
#include "platform/calendar/stores/VdirCalendarService.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Memory/MemoryTrim.h"
#include "platform/calendar/stores/IcalItems.h"
#include "platform/calendar/stores/IcalOccurrences.h"

#include <libical/ical.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

const FeatureLogger vdirLog(QStringLiteral("Calendar"));

const QString defaultFolderName = QStringLiteral("default");

struct Collection {
    QString path;
    QString folderName;
    QString displayName;
};

// Returns an empty string when the file is missing, unreadable or starts with a blank line;
// listCollections then falls back to the folder's name.
QString readDisplayName(const QString& folder)
{
    QFile file(folder + QStringLiteral("/displayname"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The cap keeps a stray large file from being read whole. Trimming also drops the carriage
    // return of a CRLF line end.
    const QString text = QString::fromUtf8(file.read(4096));
    return text.section(QLatin1Char('\n'), 0, 0).trimmed();
}

// The collections under `kindRoot`, the default first, then by name.
QList<Collection> listCollections(const QString& kindRoot)
{
    QList<Collection> result;
    const QDir dir(kindRoot);
    // A missing `kindRoot` gives an empty list, not an error.
    const QStringList folders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& folder : folders) {
        Collection c;
        c.path = dir.filePath(folder);
        c.folderName = folder;
        c.displayName = readDisplayName(c.path);
        if (c.displayName.isEmpty())
            c.displayName = folder;
        result.append(c);
    }
    // The default is recognised by its folder name, whatever its displayname file says. Being
    // stable, the sort leaves names that differ only in case, such as "Work" and "work", in folder
    // order, so first() picks the same collection each time.
    std::stable_sort(result.begin(), result.end(), [](const Collection& a, const Collection& b) {
        const bool aDefault = a.folderName == defaultFolderName;
        const bool bDefault = b.folderName == defaultFolderName;
        if (aDefault != bDefault)
            return aDefault;
        return a.displayName.compare(b.displayName, Qt::CaseInsensitive) < 0;
    });
    return result;
}

// The default collection, created ("default" with `displayName`) when the
// kind has none at all.
Collection defaultCollection(const QString& kindRoot, const QString& displayName)
{
    const QList<Collection> all = listCollections(kindRoot);
    if (!all.isEmpty())
        return all.first();
    const QString path = kindRoot + QLatin1Char('/') + defaultFolderName;
    // mkpath also creates missing parents, so the first write works even before the root folder
    // exists.
    if (!QDir().mkpath(path))
        throw CalendarServiceError(QStringLiteral("Could not create the folder %1").arg(path));
    QSaveFile name(path + QStringLiteral("/displayname"));
    // Failing to store the name is not an error: the folder is usable without it and is then
    // listed under its folder name.
    if (name.open(QIODevice::WriteOnly)) {
        name.write(displayName.toUtf8() + '\n');
        name.commit();
    }
    return Collection{path, defaultFolderName, displayName};
}

// Returns null both for a file that cannot be opened and for one the parser rejects, so callers
// check before using the tree. The parser takes a C string and needs the terminating zero that
// QByteArray keeps after its data.
IcalOwner parseFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray bytes = file.readAll();
    return IcalOwner(icalparser_parse_string(bytes.constData()));
}

// A time zone of our own, made from a copy of a calendar's VTIMEZONE.
struct ZoneDeleter {
    // The second argument makes libical free the zone structure itself as well as its contents, as
    // icaltimezone_new allocated both.
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using ZoneOwner = std::unique_ptr<icaltimezone, ZoneDeleter>;

// What the open rules of a file's events point to, owned apart from the
// file's parsed tree so that the tree (ten times the file's size) is not
// kept: copies of the zones their starts name, and their rules' texts.
struct DetachedParts {
    std::vector<ZoneOwner> zones;
    // Rules hold raw pointers into these arrays. When the vector grows, the QByteArrays are moved
    // but their heap buffers stay where they are, so the pointers remain valid.
    std::vector<QByteArray> texts;
};

// Points the open rules of `events` at copies in `parts` instead of into
// the parsed tree, and drops the tree's pointers from the other events.
void detachFromTree(std::vector<EventSpec>& events, DetachedParts& parts)
{
    // Maps a zone of the tree to its copy, so events that share a zone share one copy: a hundred
    // events in one VTIMEZONE add a single entry to `parts.zones`.
    QHash<icaltimezone*, icaltimezone*> copies;
    const auto copyOf = [&](icaltimezone* zone) -> icaltimezone* {
        // The UTC zone is libical's own static object and not part of the tree, so it needs no
        // copy.
        if (!zone || zone == icaltimezone_get_utc_timezone())
            return zone;
        const auto known = copies.constFind(zone);
        if (known != copies.cend())
            return *known;
        icaltimezone* copy = nullptr;
        if (icalcomponent* definition = icaltimezone_get_component(zone)) {
            ZoneOwner owned(icaltimezone_new());
            // The definition is cloned because the zone takes ownership of the component it is
            // given, while the original still belongs to the tree.
            if (owned && icaltimezone_set_component(owned.get(), icalcomponent_new_clone(definition))) {
                copy = owned.get();
                parts.zones.push_back(std::move(owned));
            }
        }
        // A zone that could not be copied is recorded as null too, so the event loses its zone
        // pointer instead of keeping one into the freed tree.
        copies.insert(zone, copy);
        return copy;
    };
    for (EventSpec& spec : events) {
        // Without open rules all starts are already in `knownStarts`, so no zone is needed for
        // expansion and the pointers can simply be cleared.
        if (spec.openRules.empty()) {
            spec.dtstart.zone = nullptr;
            spec.basis.icalZone = nullptr;
            continue;
        }
        spec.dtstart.zone = copyOf(const_cast<icaltimezone*>(spec.dtstart.zone));
        spec.basis.icalZone = copyOf(spec.basis.icalZone);
        for (icalrecurrencetype& rule : spec.openRules) {
            // `rscale` is a pointer to text and is null for rules that name no calendar scale.
            if (!rule.rscale)
                continue;
            parts.texts.emplace_back(rule.rscale);
            rule.rscale = parts.texts.back().data();
        }
    }
}

// The digest of one file with the stat data it was read under. `parts` is declared before `events`
// and so destroyed after them. It is a shared_ptr because DetachedParts holds unique_ptrs and
// could not be copied along with the entry.
struct CachedFile {
    bool racy = false; // read within a second of its last change: read again
    qint64 mtimeNs = 0;
    qint64 size = 0;
    quint64 inode = 0;
    QByteArray localZoneId; // dates and floating times were read in this zone
    std::shared_ptr<DetachedParts> parts; // kept while open rules point into it
    std::vector<EventSpec> events;
};

// Past this size a file's parsed tree has left much freed memory behind.
constexpr qint64 largeFileSize = 4 * 1024 * 1024;

// Tells which folders changed since they were last read, through inotify:
// a folder whose watch reported nothing needs no new scan. Without inotify
// (or past its limits) every folder counts as changed.
class FolderWatch {
public:
    // The descriptor must not block: drain reads until nothing is left, and a blocking read would
    // then hang the listing. If inotify is unavailable the descriptor is negative, `m_clean` stays
    // empty and every folder is scanned each time.
    FolderWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Takes in what happened since the last call.
    void drain()
    {
        if (m_fd < 0)
            return;
        // The kernel writes inotify_event structures straight into the buffer, so it needs their
        // alignment.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The kernel's queue overflowed and events were lost, so no folder can be taken as
                // unchanged any more.
                if (event->mask & IN_Q_OVERFLOW)
                    m_clean.clear();
                const QString folder = m_folders.value(event->wd);
                m_clean.remove(folder);
                // The kernel has dropped this watch, for instance because the folder was deleted.
                // Forgetting both directions lets markRead set a new watch if the folder comes
                // back.
                if (event->mask & IN_IGNORED) {
                    m_folders.remove(event->wd);
                    m_watches.remove(folder);
                }
                // Records vary in length: `len` counts the padded file name after the fixed part.
                // With a 16-byte structure and a `len` of 32, the next record starts 48 bytes on.
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
    }

    // Nothing changed in `folder` since markRead.
    bool unchanged(const QString& folder) const { return m_clean.contains(folder); }

    // Called just before `folder` is read: from now on its changes count.
    void markRead(const QString& folder)
    {
        if (m_fd < 0)
            return;
        // An existing watch is kept. Events still queued for it make the next drain mark the
        // folder changed, which costs one extra scan but misses nothing.
        if (!m_watches.contains(folder)) {
            const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                               IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM
                                                   | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF
                                                   | IN_ONLYDIR);
            // Without a watch the folder is not marked clean, so it is read again at each listing.
            // This also covers a folder that does not exist yet: it is found once it appears.
            if (wd < 0)
                return;
            m_watches.insert(folder, wd);
            m_folders.insert(wd, folder);
        }
        // Marking comes before reading so that a change made during the read is still queued and
        // clears the mark at the next drain. Marked afterwards, such a change could go unnoticed.
        m_clean.insert(folder);
    }

private:
    int m_fd;
    // Path to watch descriptor; `m_folders` is the reverse. The two are filled and emptied
    // together.
    QHash<QString, int> m_watches;
    QHash<int, QString> m_folders;
    QSet<QString> m_clean;
};

QString newUid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// QSaveFile writes a temporary file and renames it over the target at commit, so a reader sees the
// old or the new content, never half of it. If any step fails the old file stays and the caller
// gets an exception.
void writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw CalendarServiceError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

// Takes over `item`, which is freed with the returned calendar. VERSION and PRODID are set because
// iCalendar requires both in each VCALENDAR.
IcalOwner newCalendar(icalcomponent* item)
{
    IcalOwner cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Kelm//Kelm//EN"));
    icalcomponent_add_component(cal.get(), item);
    return cal;
}

struct FileStat {
    QString path;
    qint64 mtimeNs;
    qint64 size;
    quint64 inode;
};

// The ".ics" files of a folder with what tells a changed file apart, read
// with one fstatat each.
std::vector<FileStat> icsFiles(const QString& folder)
{
    std::vector<FileStat> result;
    const QByteArray encoded = QFile::encodeName(folder);
    DIR* dir = ::opendir(encoded.constData());
    if (!dir)
        return result;
    const int fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        const size_t len = strlen(name);
        // Hidden files are skipped, and at least one character must stand before the suffix:
        // "a.ics" has length 5 and passes. The comparison is case-sensitive, so "a.ICS" does not.
        if (name[0] == '.' || len < 5 || strcmp(name + len - 4, ".ics") != 0)
            continue;
        struct stat st;
        // Without flags fstatat follows symbolic links, so a link to a regular file is listed with
        // its target's size, time and inode. A file that vanished since readdir is passed over.
        if (::fstatat(fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        result.push_back(FileStat{folder + QLatin1Char('/') + QFile::decodeName(name),
                                  qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, qint64(st.st_size),
                                  quint64(st.st_ino)});
    }
    ::closedir(dir);
    return result;
}

} // namespace

// State kept between listings. `cache` is keyed by file path, `files` by folder path. refresh must
// run before `calendarList` and `files` are used, and load works from the stat data it gathered.
struct VdirCalendarService::Impl {
    QString root;
    ZoneResolver zones;
    QHash<QString, CachedFile> cache;
    FolderWatch watch;
    QList<Collection> calendarList;            // as last read
    QHash<QString, std::vector<FileStat>> files; // per calendar folder, as last read

    QString calendars() const { return root + QStringLiteral("/Calendars"); }
    QString reminders() const { return root + QStringLiteral("/Reminders"); }

    const CachedFile& load(const FileStat& st, const QTimeZone& local)
    {
        auto it = cache.find(st.path);
        // A racy entry is parsed again even if its stat data match. A file changed at 10.0 s and
        // read at 10.4 s is racy; read again at 11.5 s, it has been still for 1.5 s and the entry
        // is then reused. A new local zone also forces a read, since all-day and floating times
        // depend on it.
        if (it != cache.end() && !it->racy && it->mtimeNs == st.mtimeNs && it->size == st.size
            && it->inode == st.inode && it->localZoneId == local.id())
            return *it;
        CachedFile entry;
        // File times tick coarsely: a rewrite in the same tick as the read
        // keeps size, time and inode. Such an entry is trusted only once its
        // file has been still for a second.
        entry.racy = QDateTime::currentMSecsSinceEpoch() * 1000000 - st.mtimeNs < 1000000000;
        entry.mtimeNs = st.mtimeNs;
        entry.size = st.size;
        entry.inode = st.inode;
        entry.localZoneId = local.id();
        IcalOwner parsed = parseFile(st.path);
        if (!parsed)
            vdirLog.warning([] { return QStringLiteral("Skipped a calendar file that could not be parsed"); });
        entry.events = digestEvents(parsed.get(), zones, local);
        entry.parts = std::make_shared<DetachedParts>();
        // Must come before the tree is freed, as until here the digests may point into it.
        detachFromTree(entry.events, *entry.parts);
        parsed.reset();
        // Comes after the reset, when the tree's memory has been released and can be handed back.
        if (st.size > largeFileSize)
            MemoryTrim::now();
        // The reference points into the hash, and a later load may move or replace entries, so
        // finish with one file before loading the next.
        return *cache.insert(st.path, std::move(entry));
    }

    // The calendars and their files, read again only where something
    // changed.
    void refresh()
    {
        // Queued events must be taken in first; otherwise `unchanged` would answer from the state
        // of the previous listing.
        watch.drain();
        bool listChanged = !watch.unchanged(calendars());
        for (const Collection& c : std::as_const(calendarList))
            listChanged = listChanged || !watch.unchanged(c.path); // a display name may have changed
        if (listChanged) {
            watch.markRead(calendars());
            calendarList = listCollections(calendars());
        }
        // Built afresh from the current list, so folders that are gone drop out.
        QHash<QString, std::vector<FileStat>> current;
        for (const Collection& c : std::as_const(calendarList)) {
            auto known = files.find(c.path);
            if (known != files.end() && watch.unchanged(c.path)) {
                // Moving is fine because `files` is replaced as a whole right after the loop.
                current.insert(c.path, std::move(*known));
                continue;
            }
            watch.markRead(c.path);
            current.insert(c.path, icsFiles(c.path));
        }
        files = std::move(current);
    }
};

VdirCalendarService::VdirCalendarService(QString root)
    : d(std::make_unique<Impl>())
{
    d->root = std::move(root);
}

VdirCalendarService::~VdirCalendarService() = default;

QString VdirCalendarService::calendarsFolder() const
{
    return d->calendars();
}

QString VdirCalendarService::remindersFolder() const
{
    return d->reminders();
}

CalendarListing VdirCalendarService::eventsStartingIn(const QDateTime& from, const QDateTime& to,
                                                      const ListingLimits& limits)
{
    // Read once, so that digests and window use the same zone throughout the listing.
    const QTimeZone local = localZone();
    OccurrenceCollector collector(from, to, limits, local);
    d->refresh();
    // Paths seen in this listing; cache entries outside it are dropped at the end so the cache
    // does not grow with deleted files.
    QSet<QString> present;
    for (const Collection& collection : std::as_const(d->calendarList)) {
        collector.beginCalendar(collection.displayName);
        for (const FileStat& st : d->files.value(collection.path)) {
            present.insert(st.path);
            const CachedFile& file = d->load(st, local);
            for (const EventSpec& spec : file.events)
                collector.add(spec);
        }
    }
    CalendarListing result = collector.finish();
    // Forget files that are gone.
    for (auto it = d->cache.begin(); it != d->cache.end();) {
        if (present.contains(it.key()))
            ++it;
        else
            it = d->cache.erase(it);
    }
    return result;
}

void VdirCalendarService::createEvent(const QString& summary, const QDateTime& start, const QDateTime& end)
{
    const Collection collection = defaultCollection(d->calendars(), QStringLiteral("Calendar"));
    // The same identifier serves as the event's UID and its file name, so a new event does not
    // overwrite an existing file.
    const QString uid = newUid();
    IcalOwner cal = newCalendar(newEventComponent(uid, summary, start, end));
    writeAtomically(collection.path + QLatin1Char('/') + uid + QStringLiteral(".ics"), icalText(cal.get()));
}

QList<ReminderItem> VdirCalendarService::incompleteReminders()
{
    QList<ReminderItem> result;
    const QList<Collection> lists = listCollections(d->reminders());
    if (lists.isEmpty())
        return result;
    const QTimeZone local = localZone();
    // Only the first list is read: the folder "default" if there is one, else the first by name.
    for (const FileStat& st : icsFiles(lists.first().path)) {
        IcalOwner root = parseFile(st.path);
        icalcomponent* todo = root ? mainItem(root.get(), ICAL_VTODO_COMPONENT) : nullptr;
        if (!todo || !isIncompleteTodo(todo))
            continue;
        ReminderItem item;
        // The file path doubles as the reminder's id, which completeReminder opens directly.
        item.id = st.path;
        item.summary = fromIcalString(icalcomponent_get_summary(todo));
        if (icalproperty* due = icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY))
            item.due = toDateTime(icalproperty_get_due(due), basisOf(due, todo, d->zones), local);
        icalproperty* created = icalcomponent_get_first_property(todo, ICAL_CREATED_PROPERTY);
        // CREATED and DTSTAMP are UTC by the iCalendar standard, so no zone is looked up as it is
        // for DUE. DTSTAMP stands in when CREATED is absent.
        if (created)
            item.created = toDateTime(icalproperty_get_created(created), {}, local);
        else if (icalproperty* stamp = icalcomponent_get_first_property(todo, ICAL_DTSTAMP_PROPERTY))
            item.created = toDateTime(icalproperty_get_dtstamp(stamp), {}, local);
        result.append(item);
    }
    return result;
}

void VdirCalendarService::createReminder(const QString& summary, const std::optional<QString>& notes,
                                         const std::optional<QString>& listName)
{
    Collection target;
    if (listName) {
        const QList<Collection> lists = listCollections(d->reminders());
        // Names are compared without case, so "shopping" finds "Shopping". If several match, the
        // first in listCollections order wins.
        const auto found = std::find_if(lists.cbegin(), lists.cend(), [&](const Collection& c) {
            return c.displayName.compare(*listName, Qt::CaseInsensitive) == 0;
        });
        // A list asked for by name is not created when missing; only the default one is.
        if (found == lists.cend())
            throw CalendarServiceError(QStringLiteral("Reminder list not found: %1").arg(*listName));
        target = *found;
    } else {
        target = defaultCollection(d->reminders(), QStringLiteral("Reminders"));
    }

    const QString uid = newUid();
    IcalOwner cal = newCalendar(newTodoComponent(uid, summary, notes));
    writeAtomically(target.path + QLatin1Char('/') + uid + QStringLiteral(".ics"), icalText(cal.get()));
}

bool VdirCalendarService::completeReminder(const QString& id)
{
    // False means there was nothing to complete: the file is gone, cannot be parsed or holds no
    // to-do. A failed write throws instead.
    if (!QFile::exists(id))
        return false;
    IcalOwner root = parseFile(id);
    icalcomponent* todo = root ? mainItem(root.get(), ICAL_VTODO_COMPONENT) : nullptr;
    if (!todo)
        return false;
    markCompleted(todo, QDateTime::currentDateTimeUtc());
    // The whole parsed tree is written back, so other components and properties in the file are
    // kept.
    writeAtomically(id, icalText(root.get()));
    return true;
}
