#include "Core/Logging/AppLogger.h"

#include "Core/Paths/KelmPaths.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <condition_variable>
#include <cstdio>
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
    bool busy = false;
    bool stopping = false;
    QString directory;       // guarded by mutex; read by the writer per entry
    QTimeZone zone = QTimeZone::systemTimeZone(); // read once, as designed
    std::thread worker;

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

    static bool makeFolder(const QString& dir, QString* reason)
    {
        if (QDir().mkpath(dir))
            return true;
        *reason = QStringLiteral("could not create %1").arg(dir);
        return false;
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
        const QDateTime now = QDateTime::currentDateTime().toTimeZone(zone);
        QFile file(dir + QLatin1Char('/') + AppLogStore::fileNameFor(now));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(stderr, "Kelm log write failed: %s\n", qPrintable(file.errorString()));
            return;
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
    d->directory = AppLogger::logsDirectory();
    d->worker = std::thread([impl = d.get()] { impl->run(); });
}

AppLogStore::~AppLogStore()
{
    {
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
        if (!Impl::makeFolder(impl->currentDirectory(), &reason))
            std::fprintf(stderr, "Kelm log directory setup failed: %s\n", qPrintable(reason));
        else
            KelmPaths::ensurePrivateDirectory(KelmPaths::dataDirectory());
    });
}

void AppLogStore::write(AppLogLevel level, const QString& category, const QString& message, const QString& fileID,
                        int line)
{
    d->enqueue([impl = d.get(), level, category, message, fileID, line] {
        impl->writeEntry(level, category, message, fileID, line);
    });
}

void AppLogStore::flush()
{
    std::unique_lock lock(d->mutex);
    d->drained.wait(lock, [this] { return d->queue.empty() && !d->busy; });
}

void AppLogStore::setDirectoryForTesting(const QString& path)
{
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
    const int offset = moment.offsetFromUtc();
    const int absMinutes = std::abs(offset) / 60;
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(absMinutes / 60, 2, 10, QLatin1Char('0'))
                             .arg(absMinutes % 60, 2, 10, QLatin1Char('0'));
    const QString stamp = moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + zone;
    const qsizetype slash = fileID.lastIndexOf(QLatin1Char('/'));
    const QString fileName = slash < 0 ? fileID : fileID.mid(slash + 1);
    QString escaped = message;
    escaped.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    const QString text = QLatin1Char('[') + stamp + QStringLiteral("] [") + QLatin1String(fileLabel(level))
                         + QStringLiteral("] [") + category + QStringLiteral("] [") + fileName + QLatin1Char(':')
                         + QString::number(line) + QStringLiteral("] ") + escaped + QLatin1Char('\n');
    return text.toUtf8();
}
