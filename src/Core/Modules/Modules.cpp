/*
 * Loads modules by name on first request and remembers the outcome, failures included, in one
 * table guarded by a mutex. A request checks the table, then looks for the entry symbol in the
 * running process, then tries a shared library in each search folder. The other queries only read
 * the table and never start a load.
 */
#include "Core/Modules/Modules.h"

#include "Core/Logging/FeatureLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <dlfcn.h>

#include <mutex>

namespace {

const FeatureLogger moduleLog(QStringLiteral("Modules"));

// An entry with a null interface records a failed attempt, which is different from having no entry
// at all.
struct Loaded {
    void* interface = nullptr;
    QString error;
};

// Held only around table access and never while a module loads, since this mutex is not recursive.
std::mutex g_mutex;
QHash<QByteArray, Loaded>& table()
{
    static QHash<QByteArray, Loaded> loaded;
    return loaded;
}

QString executableDirectory()
{
    // Readable before (and without) a QCoreApplication.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

Loaded open(const QByteArray& name)
{
    Loaded result;
    // For a module "abc" the symbol is kelm_module_abc and the file libkelm-abc.so.
    const QByteArray symbol = "kelm_module_" + name;
    // Linked in (tests link a module's code): no library to load.
    if (auto entry = reinterpret_cast<Modules::Entry>(dlsym(RTLD_DEFAULT, symbol.constData()))) {
        result.interface = entry();
        return result;
    }
    const QString file = QStringLiteral("libkelm-%1.so").arg(QString::fromLatin1(name));
    QStringList tried;
    for (const QString& folder : Modules::searchPath()) {
        const QString path = folder + QLatin1Char('/') + file;
        if (!QFileInfo::exists(path))
            continue;
        tried << path;
        QElapsedTimer timer;
        timer.start();
        // Local: a module's symbols stay its own; what it needs of Kelm it
        // finds in the executable.
        void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // A failed candidate does not end the search. Its message is kept in case no later
            // folder succeeds, and is cleared on success.
            result.error = QString::fromLocal8Bit(dlerror());
            continue;
        }
        auto entry = reinterpret_cast<Modules::Entry>(dlsym(handle, symbol.constData()));
        if (!entry) {
            result.error = QStringLiteral("%1 has no %2").arg(path, QString::fromLatin1(symbol));
            dlclose(handle);
            continue;
        }
        // The handle stays open from here on, because closing it could unmap the code behind the
        // interface.
        result.interface = entry();
        result.error.clear();
        const qint64 ms = timer.elapsed();
        moduleLog.notice([&] { return QStringLiteral("Module loaded name=%1 ms=%2").arg(QString::fromLatin1(name)).arg(ms); });
        return result;
    }
    // Only when no folder had the file; otherwise the more specific error from the last failed
    // attempt stands.
    if (tried.isEmpty())
        result.error = QStringLiteral("%1 not found in %2").arg(file, Modules::searchPath().join(QLatin1Char(':')));
    return result;
}

} // namespace

namespace Modules {

// Order is priority: folders from the environment come first, then the one relative to the
// executable, then the build folder if compiled in.
QStringList searchPath()
{
    QStringList folders;
    const QString fromEnvironment = qEnvironmentVariable("KELM_MODULE_PATH");
    for (const QString& folder : fromEnvironment.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << folder;
    folders << executableDirectory() + QStringLiteral("/../lib/kelm");
#ifdef KELM_BUILD_MODULE_DIR
    folders << QStringLiteral(KELM_BUILD_MODULE_DIR);
#endif
    return folders;
}

void* loadInterface(const char* name)
{
    const QByteArray key(name);
    {
        std::lock_guard lock(g_mutex);
        // A module that could not be had is not tried again.
        const auto it = table().constFind(key);
        if (it != table().constEnd())
            return it->interface;
    }
    // Loading runs unlocked: a module's own start-up may ask for another.
    Loaded loaded = open(key);
    std::lock_guard lock(g_mutex);
    // Inserts an empty entry if there is none, so a failure is remembered as well.
    Loaded& kept = table()[key];
    if (kept.interface) // another thread was first
        return kept.interface;
    kept = loaded;
    if (!kept.interface) {
        moduleLog.error([&] {
            return QStringLiteral("Module unavailable name=%1 error=%2").arg(QString::fromLatin1(key), kept.error);
        });
    }
    return kept.interface;
}

// False both for a module never requested and for one whose load failed.
bool isLoaded(const char* name)
{
    std::lock_guard lock(g_mutex);
    const auto it = table().constFind(QByteArray(name));
    return it != table().constEnd() && it->interface;
}

// Empty for a module that was never requested.
QString lastError(const char* name)
{
    std::lock_guard lock(g_mutex);
    return table().value(QByteArray(name)).error;
}

} // namespace Modules
