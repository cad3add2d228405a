#include "platform/process/UserLaunch.h"

#include "platform/process/ProcessTree.h"

#include <QDesktopServices>
#include <QMutex>
#include <QProcess>
#include <QSet>

#include <unistd.h>

namespace UserLaunch {

namespace {

QMutex mutex;

QSet<qint64>& known()
{
    static QSet<qint64> sessions;
    return sessions;
}

void note(qint64 session)
{
    if (session <= 0 || session == ::getsid(0))
        return;
    const QMutexLocker lock(&mutex);
    known().insert(session);
}

// Kelm's children in sessions other than its own.
QSet<qint64> detachedChildren()
{
    QSet<qint64> children;
    const qint64 self = ::getpid();
    const qint64 session = ::getsid(0);
    for (const ProcessTree::Process& process : ProcessTree::snapshot()) {
        if (process.parent == self && process.session != session && process.live())
            children.insert(process.pid);
    }
    return children;
}

} // namespace

bool openUrl(const QUrl& url)
{
    // The handler is started detached and has been adopted by the time
    // openUrl returns: the children that came meanwhile are its.
    const QSet<qint64> before = detachedChildren();
    const bool opened = QDesktopServices::openUrl(url);
    for (qint64 pid : detachedChildren() - before) {
        if (const std::optional<ProcessTree::Process> process = ProcessTree::process(pid))
            note(process->session);
    }
    return opened;
}

bool startDetached(const QString& program, const QStringList& arguments, qint64* pid)
{
    qint64 started = 0;
    if (!QProcess::startDetached(program, arguments, {}, &started))
        return false;
    note(::getsid(pid_t(started)));
    if (pid)
        *pid = started;
    return true;
}

QSet<qint64> sessions()
{
    const QMutexLocker lock(&mutex);
    return known();
}

} // namespace UserLaunch
