#pragma once

// Helpers for tests that drive the real X server of the test desktop:
// waiting on conditions while the event loop runs, running desktop tools
// (xdotool, xclip) as child processes, and the paste_target application.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace DesktopTest {

using namespace std::chrono_literals;

// True when the tests run on an X server (the test desktop).
bool haveDesktop();

// Runs the event loop until `condition` holds or `timeout` passes; returns
// the condition's last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms);

// Runs the event loop for `duration` (only to show that something does NOT
// happen).
void spin(std::chrono::milliseconds duration);

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end while the event loop keeps running (so Kelm's
// side can answer clipboard requests from it).
ProcessResult run(const QString& program, const QStringList& args, const QByteArray& input = {},
                  std::chrono::milliseconds timeout = 10000ms);

// `xdotool ARGS...`; true on success, once the keys and clicks it made have
// reached this process's windows.
bool xdotool(const QStringList& args);

// The clipboard as another program sees it: `xclip -o -t TARGET`.
QByteArray clipboardAs(const QString& target);
QStringList clipboardTargets();

// Makes another program own the clipboard with one format (xclip, which
// keeps serving it in the background until the clipboard changes hands).
// Waits until the change is visible.
bool setForeignClipboard(const QString& target, const QByteArray& data);

// The PRIMARY selection (highlighted text) as another program sees it, and
// another program (xclip) owning it with text.
QByteArray primaryAsText();
bool setForeignPrimary(const QByteArray& text);

// Removes every owner from the clipboard (the test process takes it and
// clears it).
void clearClipboard();

// Lock state: NumLock on or off, by toggling it with xdotool when needed.
bool numLockOn();
void setNumLock(bool on);

// The test application with a text field (tests/fixtures/paste_target).
class PasteTarget {
public:
    struct Options {
        QString title = QStringLiteral("Kelm Paste Target");
        QString appName;
        QString desktopFile;
        QString initialText;
        bool readOnly = false;
    };
    PasteTarget();
    explicit PasteTarget(const Options& options);
    ~PasteTarget();

    // Whether it started and became the active window.
    bool isReady() const { return m_ready; }
    qint64 pid() const;
    // The field's text as last written by the application.
    QString text() const;
    bool waitForText(const QString& expected, std::chrono::milliseconds timeout = 5000ms) const;
    // Waits until this application is the active window again.
    bool waitUntilFrontmost(std::chrono::milliseconds timeout = 5000ms) const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    bool m_ready = false;
};

// A second program that owns the clipboard with several formats
// (paste_target --own-clipboard).
class ClipboardOwner {
public:
    // format -> content; "image/png" content is PNG bytes.
    explicit ClipboardOwner(const QList<std::pair<QString, QByteArray>>& formats);
    ~ClipboardOwner();
    bool isOwning() const { return m_owning; }
    qint64 pid() const;
    // The formats other programs asked it for, in order, since it started
    // owning the clipboard ("TARGETS", "UTF8_STRING" …).
    QStringList requests();
    // Stops the program (SIGSTOP), as a suspended program that still owns
    // the clipboard; it answers nothing until resume(). The destructor
    // resumes it.
    void suspend();
    void resume();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    bool m_owning = false;
    bool m_suspended = false;
    QStringList m_requests;
};

// An ordinary X11 program as the application in front: xterm, a Tk window
// (`wish`), xmessage. Their accessibility answers badly or not at all, unlike
// the Qt test application's.
class ForeignApp {
public:
    // Starts `program` and waits until one of its windows is the active one.
    // A non-empty `script` is written to a file whose path ends the arguments.
    ForeignApp(const QString& program, const QStringList& args, const QString& script = {});
    // A Tk window running `script` (Tcl) through `wish`.
    static std::unique_ptr<ForeignApp> tk(const QString& script);
    // A read-only GTK text view showing `text` (`zenity --text-info`): GTK
    // fetches the clipboard on Ctrl+V there and inserts nothing.
    static std::unique_ptr<ForeignApp> readOnlyGtkView(const QString& text);
    // An xterm with `title`, running a shell that waits.
    static std::unique_ptr<ForeignApp> xterm(const QString& title = QStringLiteral("Kelm Terminal"));
    // An xterm whose program reads one line and writes it (without the line
    // feed) to `outFile`: what a paste into the terminal delivered, once
    // Return is pressed.
    static std::unique_ptr<ForeignApp> xtermReadingLine(const QString& outFile,
                                                        const QString& title = QStringLiteral("Kelm Terminal"));
    ~ForeignApp();

    bool isReady() const { return m_ready; }
    qint64 pid() const;
    bool waitUntilFrontmost(std::chrono::milliseconds timeout = 5000ms) const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    bool m_ready = false;
};

// A clipboard manager (copyq, a session of its own) reading every new
// clipboard owner, as clipboard managers do on users' desktops.
class ClipboardManager {
public:
    // Starts it and waits until it has taken a copy of a probe text.
    ClipboardManager();
    ~ClipboardManager();
    bool isRunning() const { return m_running; }
    // Whether it read `text` off the clipboard at some time.
    bool hasRead(const QString& text) const;
    bool waitUntilRead(const QString& text, std::chrono::milliseconds timeout = 5000ms) const;

private:
    QByteArray client(const QStringList& args) const;

    QString m_session;
    std::unique_ptr<QProcess> m_server;
    bool m_running = false;
};

// The file's text ("" when it can't be read).
QString readFile(const QString& path);

} // namespace DesktopTest

// Skips a desktop test when there is no X server (run it through
// scripts/test-session.sh).
#define REQUIRE_DESKTOP()                                                                      \
    do {                                                                                       \
        if (!DesktopTest::haveDesktop())                                                       \
            GTEST_SKIP() << "needs the X11 test desktop (scripts/test-session.sh)";           \
    } while (0)
