/*
 * Drives a real X11 desktop for tests, by starting other programs as child processes and watching
 * what they do to windows and selections. Nearly all waiting goes through waitUntil(), which keeps
 * this process's event loop running so that it can answer clipboard requests while a child is
 * waiting for them. The classes each own one child process: the constructor starts it and waits
 * for a sign that it is usable, and the destructor ends it. A constructor that fails returns early
 * and leaves its flag false, so callers must check that flag before using the object.
 */
#include "DesktopTestSupport.h"
#include "InputDelivered.h"

#include "platform/x11/DesktopApplications.h"
#include "platform/x11/X11Connection.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>

#include <signal.h>

#ifndef KELM_PASTE_TARGET
#error "KELM_PASTE_TARGET must name the paste_target binary"
#endif

namespace DesktopTest {

bool haveDesktop()
{
    return X11::isAvailable();
}

// The condition is tested before the first wait and once more after the deadline, so a zero
// timeout still gives a real answer. The deadline is only looked at between calls of the
// condition, so a slow condition, such as one that runs a program, can make the wait longer than
// the timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() returns as soon as no events are pending, so without this pause the loop
        // would keep a processor core busy.
        QThread::msleep(2);
    }
    return true;
}

void spin(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// The exit code stays -1 when the program can't be started, runs out of time or crashes, so
// comparing it with 0 covers all of these. The wait for the start has its own limit of 5 seconds,
// which is not part of the timeout.
ProcessResult run(const QString& program, const QStringList& args, const QByteArray& input,
                  std::chrono::milliseconds timeout)
{
    QProcess process;
    process.start(program, args);
    ProcessResult result;
    if (!process.waitForStarted(5000))
        return result;
    // Null and empty input differ. Null leaves the program's input open, so a program that reads
    // to the end of its input would run until the timeout; an empty but non-null array closes it
    // at once.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    const bool finished = waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeout);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    // After a crash exitCode() means nothing, so -1 replaces it. The output gathered up to then is
    // still returned.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool xdotool(const QStringList& args)
{
    // The wait for delivery is skipped when xdotool itself fails.
    return run(QStringLiteral("xdotool"), args).exitCode == 0 && waitForInputDelivered();
}

QByteArray clipboardAs(const QString& target)
{
    const ProcessResult r = run(QStringLiteral("xclip"),
                                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                 QStringLiteral("-t"), target});
    // A failed request and empty content both come back as an empty array.
    return r.exitCode == 0 ? r.out : QByteArray();
}

QStringList clipboardTargets()
{
    QStringList targets;
    // The output ends in a line feed, which leaves an empty last piece to skip. A failed request
    // also gives an empty list, and clearClipboard() relies on that to see that nobody owns the
    // clipboard.
    for (const QByteArray& line : clipboardAs(QStringLiteral("TARGETS")).split('\n'))
        if (!line.trimmed().isEmpty())
            targets << QString::fromLatin1(line.trimmed());
    return targets;
}

namespace {

// `xclip -i ARGS` with `data`. xclip forks and serves the selection from the
// background; its output goes nowhere so that nothing waits on it.
bool xclipServe(const QStringList& args, const QByteArray& data)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("xclip"), QStringList{QStringLiteral("-i")} + args);
    if (!process.waitForStarted(5000))
        return false;
    process.write(data);
    process.closeWriteChannel();
    // The process started here ends once xclip has gone to the background, so its end means the
    // selection is being served. The result doesn't include the exit code; both callers go on to
    // check the selection itself.
    return waitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000ms);
}

} // namespace

bool setForeignClipboard(const QString& target, const QByteArray& data)
{
    if (!xclipServe({QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), target}, data))
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    return waitUntil([&] {
        // While Qt still counts this process as the owner, mimeData() would describe our own data,
        // so the loss of ownership has to be seen first.
        if (clipboard->ownsClipboard())
            return false;
        const QMimeData* mime = clipboard->mimeData();
        // Qt lists the X11 target UTF8_STRING under the name text/plain; other targets are looked
        // for under the name given.
        return mime && mime->formats().contains(target == QLatin1String("UTF8_STRING") ? QStringLiteral("text/plain") : target);
    });
}

QByteArray primaryAsText()
{
    const ProcessResult r = run(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                          QStringLiteral("primary"), QStringLiteral("-t"),
                                                          QStringLiteral("UTF8_STRING")});
    return r.exitCode == 0 ? r.out : QByteArray();
}

bool setForeignPrimary(const QByteArray& text)
{
    // Reads the selection back through a second xclip, so success means that another program
    // really receives this text.
    return xclipServe({QStringLiteral("-selection"), QStringLiteral("primary")}, text)
        && waitUntil([&] { return primaryAsText() == text; });
}

void clearClipboard()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Takes the clipboard from whichever program has it, so that what clear() then gives up
    // belongs to this process.
    clipboard->setText(QStringLiteral("-"));
    clipboard->clear();
    waitUntil([&] { return clipboardTargets().isEmpty(); }, 2000ms);
}

bool numLockOn()
{
    xcb_connection_t* conn = X11::connection();
    auto* pointer = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, X11::rootWindow()), nullptr);
    if (!pointer)
        return false;
    // The reply's mask holds the modifiers in force along with the pointer buttons; NumLock is
    // read from the Mod2 bit.
    const bool on = pointer->mask & XCB_MOD_MASK_2;
    // XCB hands over replies in malloc'ed memory that the caller must free.
    std::free(pointer);
    return on;
}

void setNumLock(bool on)
{
    // The key toggles the lock, so pressing it when the state is already right would switch it to
    // the wrong one.
    if (numLockOn() != on)
        xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
    waitUntil([&] { return numLockOn() == on; }, 2000ms);
}

// ---------------------------------------------------------------------------

PasteTarget::PasteTarget()
    : PasteTarget(Options{})
{
}

PasteTarget::PasteTarget(const Options& options)
{
    QStringList args{QStringLiteral("--out"), m_dir.filePath(QStringLiteral("text")), QStringLiteral("--title"),
                     options.title};
    // Options left empty are not passed at all, so the program's own defaults apply to them.
    if (!options.appName.isEmpty())
        args << QStringLiteral("--app-name") << options.appName;
    if (!options.desktopFile.isEmpty())
        args << QStringLiteral("--desktop-file") << options.desktopFile;
    if (!options.initialText.isEmpty())
        args << QStringLiteral("--text") << options.initialText;
    if (options.readOnly)
        args << QStringLiteral("--read-only");
    m_process = std::make_unique<QProcess>();
    // Error output goes straight to the test's own, while standard output stays readable here for
    // the "ready" line.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(KELM_PASTE_TARGET), args);
    if (!m_process->waitForStarted(5000))
        return;
    // A Qt program registering on the accessibility bus can take several
    // seconds to start on a loaded machine.
    m_ready = waitUntil([&] { return m_process->canReadLine() || m_process->state() != QProcess::Running; }, 20000ms)
        && m_process->readLine().startsWith("ready") && waitUntilFrontmost(10000ms);
}

// Asks the program to quit and kills it if it hasn't ended within 3 seconds. This runs before the
// members are destroyed, so the program is gone before the temporary folder it writes to is
// deleted.
PasteTarget::~PasteTarget()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
}

qint64 PasteTarget::pid() const
{
    return m_process ? m_process->processId() : 0;
}

// A file that isn't there yet reads as empty text, so waiting for an empty string can succeed
// before the application has written anything.
QString PasteTarget::text() const
{
    QFile file(m_dir.filePath(QStringLiteral("text")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool PasteTarget::waitForText(const QString& expected, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return text() == expected; }, timeout);
}

bool PasteTarget::waitUntilFrontmost(std::chrono::milliseconds timeout) const
{
    return waitUntil([&] {
        const auto app = DesktopApplications::frontmost();
        // The active window counts only if it belongs to the very process started here.
        return app && app->pid == pid();
    }, timeout);
}

// ---------------------------------------------------------------------------

ClipboardOwner::ClipboardOwner(const QList<std::pair<QString, QByteArray>>& formats)
{
    QStringList args;
    int index = 0;
    for (const auto& [format, bytes] : formats) {
        // Each format's bytes go into a numbered file of their own. With "text/html" as the first
        // format, the arguments gain --own-clipboard and text/html=PATH, where PATH ends in
        // format0.
        const QString path = m_dir.filePath(QStringLiteral("format%1").arg(index++));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(bytes);
        // Closing writes the buffered bytes out before the program starts and reads the file.
        file.close();
        args << QStringLiteral("--own-clipboard") << QStringLiteral("%1=%2").arg(format, path);
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(KELM_PASTE_TARGET), args);
    if (!m_process->waitForStarted(5000))
        return;
    // A program that exits early ends the first wait too; there is then no "owning" line and the
    // result is false. After that line, this process must also have noticed the change of owner,
    // and another program must be able to list the formats.
    m_owning = waitUntil([&] { return m_process->canReadLine() || m_process->state() != QProcess::Running; }, 20000ms)
        && m_process->readLine().startsWith("owning")
        && waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard() && !clipboardTargets().isEmpty(); });
}

qint64 ClipboardOwner::pid() const
{
    return m_process ? m_process->processId() : 0;
}

QStringList ClipboardOwner::requests()
{
    // Moves complete lines from the pipe into m_requests, which keeps growing, so each call
    // returns the full history. "request UTF8_STRING" adds "UTF8_STRING", as the prefix is 8
    // characters long. New lines arrive while the event loop runs, so let it run between an action
    // and this call.
    while (m_process && m_process->canReadLine()) {
        const QByteArray line = m_process->readLine().trimmed();
        if (line.startsWith("request "))
            m_requests << QString::fromUtf8(line.mid(8));
    }
    return m_requests;
}

void ClipboardOwner::suspend()
{
    // The pid must be checked first: kill() with pid 0 would signal the whole process group and
    // stop the tests themselves.
    if (pid() > 0 && ::kill(pid_t(pid()), SIGSTOP) == 0)
        m_suspended = true;
}

void ClipboardOwner::resume()
{
    if (m_suspended && pid() > 0)
        ::kill(pid_t(pid()), SIGCONT);
    m_suspended = false;
}

ClipboardOwner::~ClipboardOwner()
{
    // A stopped process doesn't act on SIGTERM until it is continued, so without this the wait
    // below would run its full 3 seconds and end in a kill.
    resume();
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
}

// ---------------------------------------------------------------------------

ForeignApp::ForeignApp(const QString& program, const QStringList& args, const QString& script)
{
    QStringList arguments = args;
    // The script is kept in this object's temporary folder, so it stays readable for as long as
    // the program may need it.
    if (!script.isEmpty()) {
        QFile file(m_dir.filePath(QStringLiteral("script")));
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(script.toUtf8());
        file.close();
        arguments << file.fileName();
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    m_process->start(program, arguments);
    if (!m_process->waitForStarted(5000))
        return;
    // These programs print no line to say they are ready, so the active window is the only sign. A
    // program that hands its window to another process would not be recognised, as the pid has to
    // match.
    m_ready = waitUntilFrontmost(10000ms);
}

std::unique_ptr<ForeignApp> ForeignApp::tk(const QString& script)
{
    return std::make_unique<ForeignApp>(QStringLiteral("wish"), QStringList(), script);
}

// The text is passed as the constructor's script, so the path of its file lands right after
// --filename. It must not be empty, because then no path would be added and the option would lack
// its value.
std::unique_ptr<ForeignApp> ForeignApp::readOnlyGtkView(const QString& text)
{
    // The file to show ends the arguments.
    return std::make_unique<ForeignApp>(
        QStringLiteral("zenity"), QStringList{QStringLiteral("--text-info"), QStringLiteral("--title"),
                                              QStringLiteral("Kelm Read Only"), QStringLiteral("--width"),
                                              QStringLiteral("500"), QStringLiteral("--height"), QStringLiteral("300"),
                                              QStringLiteral("--filename")},
        text);
}

std::unique_ptr<ForeignApp> ForeignApp::xterm(const QString& title)
{
    // xterm takes everything after -e as the command to run, so the window options have to come
    // before it.
    return std::make_unique<ForeignApp>(
        QStringLiteral("xterm"), QStringList{QStringLiteral("-T"), title, QStringLiteral("-geometry"),
                                             QStringLiteral("100x30+50+50"), QStringLiteral("-e"),
                                             QStringLiteral("sh"), QStringLiteral("-c"),
                                             // Ctrl+C sent by a test must not end the terminal.
                                             QStringLiteral("trap '' INT; while :; do sleep 60; done")});
}

std::unique_ptr<ForeignApp> ForeignApp::xtermReadingLine(const QString& outFile, const QString& title)
{
    // The terminal stays open after the line, and Ctrl+C sent by a test must
    // not end it.
    const QString script = QStringLiteral("trap '' INT\nIFS= read -r line\nprintf '%s' \"$line\" > '%1'\n"
                                          "while :; do sleep 60; done\n")
                               .arg(outFile);
    // The script's path is added after "bash" and so becomes part of the command given to -e. In
    // the script, an empty IFS and -r keep outer blanks and backslashes in the line as they were
    // typed. The output path stands in single quotes there, so it must not contain one itself.
    return std::make_unique<ForeignApp>(
        QStringLiteral("xterm"), QStringList{QStringLiteral("-T"), title, QStringLiteral("-geometry"),
                                             QStringLiteral("100x30+50+50"), QStringLiteral("-e"),
                                             QStringLiteral("bash")},
        script);
}

ForeignApp::~ForeignApp()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
}

qint64 ForeignApp::pid() const
{
    return m_process ? m_process->processId() : 0;
}

bool ForeignApp::waitUntilFrontmost(std::chrono::milliseconds timeout) const
{
    return waitUntil([&] {
        const auto app = DesktopApplications::frontmost();
        return app && app->pid == pid();
    }, timeout);
}

} // namespace DesktopTest

namespace DesktopTest {

ClipboardManager::ClipboardManager()
{
    // Counts the objects made in this process, so that two of them get different sessions. For
    // example, pid 123456 is 2n9c in base 36, which makes the first session kelm2n9c-1, 10
    // characters long.
    static int instances = 0;
    // A session of its own: its items and settings are this object's. copyq
    // refuses a session name longer than 15 characters and exits: the pid
    // in base 36 keeps the name short whatever the pid and the count.
    m_session = QStringLiteral("kelm%1-%2")
                    .arg(QString::number(QCoreApplication::applicationPid(), 36))
                    .arg(++instances);
    m_server = std::make_unique<QProcess>();
    m_server->setStandardOutputFile(QProcess::nullDevice());
    m_server->setStandardErrorFile(QProcess::nullDevice());
    m_server->start(QStringLiteral("copyq"), {QStringLiteral("-s"), m_session});
    if (!m_server->waitForStarted(5000))
        return;
    // Its command line answers before it watches the clipboard: a new probe
    // text now and then until it has taken one.
    QDeadlineTimer deadline(30000ms);
    for (int probe = 1; !m_running && !deadline.hasExpired(); ++probe) {
        const QByteArray text = "clipboard manager probe " + QByteArray::number(probe);
        // The manager is asked only once the probe is visibly on the clipboard. It then has 1.5
        // seconds to record it before the next round offers a different text.
        m_running = setForeignClipboard(QStringLiteral("UTF8_STRING"), text)
            && waitUntilRead(QString::fromUtf8(text), 1500ms);
    }
}

ClipboardManager::~ClipboardManager()
{
    if (!m_server || m_server->state() == QProcess::NotRunning)
        return;
    // Asks the server to quit through its own command line. If that fails, the wait below runs out
    // and the server is killed.
    client({QStringLiteral("exit")});
    if (!waitUntil([&] { return m_server->state() == QProcess::NotRunning; }, 5000ms)) {
        m_server->kill();
        m_server->waitForFinished(2000);
    }
}

QByteArray ClipboardManager::client(const QStringList& args) const
{
    const ProcessResult r = run(QStringLiteral("copyq"), QStringList{QStringLiteral("-s"), m_session} + args);
    return r.exitCode == 0 ? r.out : QByteArray();
}

bool ClipboardManager::hasRead(const QString& text) const
{
    // Its items, newest first.
    const int size = client({QStringLiteral("size")}).trimmed().toInt();
    // Starts one copyq process per item, so a text that is missing from a long history takes a
    // while to rule out. If the size can't be read it counts as 0 and the answer is false.
    for (int i = 0; i < size; ++i)
        if (QString::fromUtf8(client({QStringLiteral("read"), QString::number(i)})) == text)
            return true;
    return false;
}

bool ClipboardManager::waitUntilRead(const QString& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return hasRead(text); }, timeout);
}

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace DesktopTest
