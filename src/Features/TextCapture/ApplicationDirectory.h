#pragma once

// Who a process is, for the captures: its name and desktop id (the Linux
// "bundle identifier"), and which process is in front. The captures take it
// by value so that tests can give them a directory of their own.
#include <QString>

#include <functional>
#include <optional>

struct RunningApplication {
    qint32 pid = 0;
    QString name;       // may be empty
    QString desktopId;  // may be empty
    bool isTerminal = false; // Ctrl+C there is an interrupt, not a copy
    // The title X11 holds for its top-most window (_NET_WM_NAME, else
    // WM_NAME): none without a window or a title, empty for an empty one.
    std::optional<QString> windowTitle;
};

struct ApplicationDirectory {
    // The running application of a process; nothing when it has exited.
    std::function<std::optional<RunningApplication>(qint32 pid)> lookup;
    // The process of the application in front, if any.
    std::function<std::optional<qint32>()> frontmostPid;
    // The text highlighted in a window of the process (the X PRIMARY
    // selection it owns), read without sending it any keys.
    std::function<std::optional<QString>(qint32 pid)> highlightedText;

    // The desktop's: X11 windows (EWMH), desktop files and /proc.
    static ApplicationDirectory system();
};
