#pragma once

#include "platform/x11/X11Connection.h"

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

// An application on the X11 desktop, seen through one of its top-level
// windows.
struct DesktopApplication {
    qint64 pid = 0;       // 0 when the window's process is unknown
    QString name;         // desktop-file Name, else WM_CLASS class, else /proc/PID/comm
    QString desktopId;    // desktop-file id, else WM_CLASS class in lower case (the "bundle identifier")
    std::optional<QString> windowTitle; // _NET_WM_NAME, else WM_NAME; none when the window has neither
    X11::Window window = 0;
    bool isSelf = false;  // the window belongs to this process
    // A terminal emulator: Ctrl+C there interrupts the program running in
    // it instead of copying, so a selection is never copied with keys.
    bool isTerminal = false;
};

namespace DesktopApplications {

// The application of the active window (_NET_ACTIVE_WINDOW; without a
// window manager that publishes it, the top-level window that holds the input
// focus). Nothing when no window is active or X11 is not available.
std::optional<DesktopApplication> frontmost();

// The application that owns a top-level window.
std::optional<DesktopApplication> forWindow(X11::Window window);

// One entry per process that has a managed top-level window
// (_NET_CLIENT_LIST), in stacking order from the top, windows that skip the
// taskbar left out. Kelm's own process is included (isSelf).
QList<DesktopApplication> running();

// Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW client
// message, source indication 2), with `timestamp` or, when 0, a fresh server
// time. Without EWMH support it raises the window and gives it the focus.
// Returns false when the request could not be sent.
bool activateWindow(X11::Window window, X11::Timestamp timestamp = 0);

// Activates the top-most managed window of the process `pid`. False when the
// process has no such window.
bool activateApplication(qint64 pid, X11::Timestamp timestamp = 0);

// The process that owns a window: the X-Resource extension's client pid
// (trustworthy for local clients, and known for toolkits such as Tk that set
// no _NET_WM_PID), else _NET_WM_PID. 0 when unknown.
qint64 pidForWindow(X11::Window window);
// The same for several windows at once, in their order, with one wait on
// the server.
QList<qint64> pidsForWindows(const QList<X11::Window>& windows);

// A window's title: _NET_WM_NAME, else WM_NAME decoded from its encoding
// (STRING, COMPOUND_TEXT); none when it has neither, empty for an empty one.
std::optional<QString> windowTitle(X11::Window window);

// Where a window is on the screen: its area in root coordinates, without the
// window manager's frame. Nothing for a window that is gone.
std::optional<QRect> windowFrame(X11::Window window);

// The name of a process from /proc/PID/comm (empty when gone).
QString processName(qint64 pid);

// The name and desktop id for a window's WM_CLASS and process, by the rules
// above. Exposed for tests.
struct Identity {
    QString name;
    QString desktopId;
    bool isTerminal = false; // desktop file in category TerminalEmulator, or a known terminal's WM_CLASS
};
Identity identify(const QString& wmInstance, const QString& wmClass, qint64 pid,
                  const QString& applicationIdHint = {});

} // namespace DesktopApplications
