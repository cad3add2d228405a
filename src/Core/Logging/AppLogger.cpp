/*
 * Appends log entries to one file per day from a single worker thread. Callers queue closures
 * under the mutex in Impl; the worker takes them out in order and runs each with that mutex
 * released, so slow file work does not hold up callers. An entry gets its time and its file when
 * the worker reaches it, not when it is queued. Failures are reported on stderr, since the log
 * itself is what could not be written. Waiting for the writer goes through the drained condition,
 * and destroying the store lets the queue run empty before the thread is joined.
 */
#include "Core/Logging/AppLogger.h"

#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace AppLogger {

QString logsDirectory()
{
    static const QString dir = KelmPaths::dataDirectory() + QStringLiteral("/Logs");
    return dir;
}

void prepare()
{
    AppLogStore::shared().prepare();
}

} // namespace AppLogger

struct AppLogStore::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::function<void()>> queue;
    // True while a job taken from the queue is still running. Such a job is no longer in the
    // queue, so an empty queue alone does not mean its entry has been written.
    bool busy = false;
    bool stopping = false;
    QString directory;       // guarded by mutex; read by the writer per entry
    QTimeZone zone = QTimeZone::systemTimeZone(); // read once, as designed
    std::thread worker;

    // Returns a copy taken under the mutex, so the writer can use the path during file work
    // without holding the lock.
    QString currentDirectory()
    {
        std::lock_guard lock(mutex);
        return directory;
    }

    void enqueue(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(job));
        }
        wake.notify_one();
    }

    // The worker loop. The mutex is held except while a job runs, so jobs may lock it themselves,
    // as writeEntry does through currentDirectory. Stopping ends the loop only once the queue is
    // empty, so entries queued before the destructor ran are still handled.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping)
                return;
            auto job = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            job();
            lock.lock();
            busy = false;
            if (queue.empty())
                drained.notify_all();
        }
    }

    QString tightenedFile; // the file this writer last made private (writer thread only)

    // The log folder, private (0700) whatever the umask; the data folder
    // above it too when it is Kelm's own.
    static bool makeFolder(const QString& dir, QString* reason)
    {
        // Only the default log folder brings the data folder with it; a folder set for tests
        // leaves the data folder alone. The first failure ends the call with its text in reason,
        // and an empty text means success.
        if (dir == AppLogger::logsDirectory()) {
            const QString dataReason = KelmPaths::ensurePrivateDirectory(KelmPaths::dataDirectory());
            if (!dataReason.isEmpty()) {
                *reason = dataReason;
                return false;
            }
        }
        *reason = KelmPaths::ensurePrivateDirectory(dir);
        return reason->isEmpty();
    }

    // Log files written by earlier runs (or an older Kelm) become 0600 too.
    static void tightenExistingFiles(const QString& dir)
    {
        // Matched by hand: a name filter would bring in the regular
        // expression engine at every start for this one pattern.
        const QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : names) {
            if (name.endsWith(QLatin1String(".log"), Qt::CaseInsensitive))
                KelmPaths::tightenPrivateFile(dir + QLatin1Char('/') + name);
        }
    }

    void writeEntry(AppLogLevel level, const QString& category, const QString& message, const QString& fileID,
                    int line)
    {
        const QString dir = currentDirectory();
        QString reason;
        if (!makeFolder(dir, &reason)) {
            std::fprintf(stderr, "Kelm log write failed: %s\n", qPrintable(reason));
            return;
        }
        // One moment serves both the file name and the stamp in the line, so an entry written
        // around midnight cannot carry a date that differs from its file.
        const QDateTime now = QDateTime::currentDateTime().toTimeZone(zone);
        const QString path = dir + QLatin1Char('/') + AppLogStore::fileNameFor(now);
        // Created owner-only. A symlink in the file's place is not followed
        // (the entry is dropped rather than written, or a mode changed,
        // wherever it points), and only a regular file is written: a FIFO
        // must not hold the writer.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "Kelm log write failed: %s\n", std::strerror(errno));
            return;
        }
        // Once open() succeeds, AutoCloseHandle makes the QFile the owner of fd, and the early
        // return below closes it through the destructor. When open() fails the descriptor is still
        // ours, hence the close by hand.
        QFile file;
        if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            std::fprintf(stderr, "Kelm log write failed: %s\n", qPrintable(file.errorString()));
            return;
        }
        struct stat info {};
        // O_NONBLOCK alone does not keep a FIFO out: one that has a reader opens normally, so the
        // type is checked on the descriptor itself. Checking the descriptor rather than the path
        // leaves no gap in which the file could be swapped.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            std::fputs("Kelm log write failed: the day's log file is not a regular file\n", stderr);
            return;
        }
        // A umask that cut the owner's own bits, or a file another program
        // made: made 0600 once per file.
        if (tightenedFile != path) {
            ::fchmod(fd, 0600);
            tightenedFile = path;
        }
        const QByteArray bytes = AppLogStore::formatLine(now, level, category, message, fileID, line);
        if (file.write(bytes) != bytes.size())
            std::fprintf(stderr, "Kelm log write failed: %s\n", qPrintable(file.errorString()));
        file.close();
    }
};

AppLogStore& AppLogStore::shared()
{
    static AppLogStore store;
    return store;
}

AppLogStore::AppLogStore()
    : d(std::make_unique<Impl>())
{
    // Set without the lock because the worker does not exist yet; the thread must start last,
    // after everything it reads is in place.
    d->directory = AppLogger::logsDirectory();
    d->worker = std::thread([impl = d.get()] { impl->run(); });
}

AppLogStore::~AppLogStore()
{
    {
        // The flag changes under the mutex so the worker cannot miss it between testing its wait
        // condition and going to sleep. The join must finish before d is released, because queued
        // jobs hold a plain pointer to Impl.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_one();
    if (d->worker.joinable())
        d->worker.join();
}

void AppLogStore::prepare()
{
    d->enqueue([impl = d.get()] {
        QString reason;
        const QString dir = impl->currentDirectory();
        if (!Impl::makeFolder(dir, &reason))
            std::fprintf(stderr, "Kelm log directory setup failed: %s\n", qPrintable(reason));
        else
            Impl::tightenExistingFiles(dir);
    });
}

void AppLogStore::write(AppLogLevel level, const QString& category, const QString& message, const QString& fileID,
                        int line)
{
    // The strings are captured by value: the caller's references may be gone by the time the
    // worker runs the job.
    d->enqueue([impl = d.get(), level, category, message, fileID, line] {
        impl->writeEntry(level, category, message, fileID, line);
    });
}

void AppLogStore::flush()
{
    // Returns at once when the store is idle, as the condition is tested before waiting. Entries
    // queued by other threads during the wait are waited for too. Calling this from a job would
    // deadlock, since busy stays true until that job returns.
    std::unique_lock lock(d->mutex);
    d->drained.wait(lock, [this] { return d->queue.empty() && !d->busy; });
}

bool AppLogStore::flushFor(std::chrono::milliseconds timeout)
{
    // A timeout cancels nothing: entries still queued stay there and the worker goes on writing
    // them.
    std::unique_lock lock(d->mutex);
    return d->drained.wait_for(lock, timeout, [this] { return d->queue.empty() && !d->busy; });
}

void AppLogStore::setDirectoryForTesting(const QString& path)
{
    // Entries queued so far go to the old folder first. The flush must come before the lock,
    // because it takes the same non-recursive mutex.
    flush();
    std::lock_guard lock(d->mutex);
    d->directory = path.isEmpty() ? AppLogger::logsDirectory() : path;
}

QString AppLogStore::fileNameFor(const QDateTime& moment)
{
    return moment.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}

QByteArray AppLogStore::formatLine(const QDateTime& moment, AppLogLevel level, const QString& category,
                                   const QString& message, const QString& fileID, int line)
{
    // The sign is handled apart from the digits, so division works on a positive number. An offset
    // of -12600 seconds gives 210 minutes, then 3 and 30, written as "-0330".
    const int offset = moment.offsetFromUtc();
    const int absMinutes = std::abs(offset) / 60;
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(absMinutes / 60, 2, 10, QLatin1Char('0'))
                             .arg(absMinutes % 60, 2, 10, QLatin1Char('0'));
    const QString stamp = moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + zone;
    const qsizetype slash = fileID.lastIndexOf(QLatin1Char('/'));
    const QString fileName = slash < 0 ? fileID : fileID.mid(slash + 1);
    // Line feeds become the two characters \n, so a message with several lines still takes one
    // line in the file.
    QString escaped = message;
    escaped.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    const QString text = QLatin1Char('[') + stamp + QStringLiteral("] [") + QLatin1String(fileLabel(level))
                         + QStringLiteral("] [") + category + QStringLiteral("] [") + fileName + QLatin1Char(':')
                         + QString::number(line) + QStringLiteral("] ") + escaped + QLatin1Char('\n');
    return text.toUtf8();
}
