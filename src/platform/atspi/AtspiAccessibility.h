#pragma once

// Our AT-SPI2 layer: whether the accessibility bus is on, turning it on, and
// bounded reads of another process's accessibility tree.
//
// libatspi makes blocking D-Bus calls into the other application, so every
// read runs on one private worker thread (libatspi is not thread-safe) and is
// awaited here with a time limit: a hung application gives AxStatus::timedOut,
// never a blocked caller. Every element read is taken from the application
// object of the given process, and that process id is checked, so an element
// of another application never comes back. Password fields are never read.
#include "platform/atspi/AxNode.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

class AtspiAccessibility {
public:
    // The accessibility bus's org.a11y.Status IsEnabled property. False when
    // the bus does not answer.
    static QCoro::Task<bool> isEnabled();
    static bool isEnabledBlocking();
    // Sets IsEnabled; returns whether the bus accepted it.
    static QCoro::Task<bool> setEnabled(bool enabled);
    static bool setEnabledBlocking(bool enabled);

    // The focused element of the process's active window (else of a showing
    // window) and its selection; when no element has the focus (the
    // application is not in front), the first text element that holds a
    // selection.
    static QCoro::Task<AxResult<AxFocusedText>> focusedText(qint32 pid, std::chrono::milliseconds limit);

    // The reads of "the focused window" below take the window that `window`
    // describes (see windowHint) when the application has one like it, else
    // its active window, else its first showing one.

    // The X11 window `x11Window` as a hint: its title and place now. Empty
    // for 0 or a window that is gone.
    static AxWindowHint windowHint(quint32 x11Window);

    // The process's focused window and its elements, depth first, within the
    // limits.
    static QCoro::Task<AxResult<AxWindowSnapshot>> focusedWindow(qint32 pid, AxWalkLimits limits,
                                                                std::chrono::milliseconds limit,
                                                                AxWindowHint window = {});

    // The focused window's title.
    static QCoro::Task<AxResult<QString>> focusedWindowTitle(qint32 pid, std::chrono::milliseconds limit,
                                                             AxWindowHint window = {});

    // Elements of the focused window in breadth-first order, as examined by
    // a search; the search stops after an element for which stopAt is true
    // (called on the worker thread).
    static QCoro::Task<AxResult<std::vector<AxNode>>> searchFocusedWindow(
        qint32 pid, AxSearchLimits limits, std::function<bool(const AxNode&)> stopAt,
        std::chrono::milliseconds limit, AxWindowHint window = {});

    // The web document shown in the focused window of a browser: its address
    // and its text, in order, within maxNodes elements and about maxChars
    // characters (`truncated` when either cut it, or the time limit did).
    static QCoro::Task<AxResult<AxDocumentSnapshot>> focusedDocument(qint32 pid, int maxNodes, int maxChars,
                                                                    std::chrono::milliseconds limit,
                                                                    AxWindowHint window = {});

    // The address of the web document shown in the focused window.
    static QCoro::Task<AxResult<QString>> focusedDocumentUrl(qint32 pid, std::chrono::milliseconds limit,
                                                             AxWindowHint window = {});

    // The process's top-level windows.
    static QCoro::Task<AxResult<std::vector<AxWindowInfo>>> windows(qint32 pid, std::chrono::milliseconds limit);

    // The pid of the application whose window is active on the bus, if any.
    static QCoro::Task<AxResult<qint32>> activeApplicationPid(std::chrono::milliseconds limit);
};

// What the accessibility module (libatspi) offers; AtspiAccessibility's
// reads load it on first use and give AxStatus::unavailable without it.
class AccessibilityReader {
public:
    virtual ~AccessibilityReader() = default;
    virtual QCoro::Task<AxResult<AxFocusedText>> focusedText(qint32 pid, std::chrono::milliseconds limit) = 0;
    virtual QCoro::Task<AxResult<AxWindowSnapshot>> focusedWindow(qint32 pid, AxWalkLimits limits,
                                                                  std::chrono::milliseconds limit,
                                                                  AxWindowHint window) = 0;
    virtual QCoro::Task<AxResult<QString>> focusedWindowTitle(qint32 pid, std::chrono::milliseconds limit,
                                                              AxWindowHint window) = 0;
    virtual QCoro::Task<AxResult<std::vector<AxNode>>> searchFocusedWindow(
        qint32 pid, AxSearchLimits limits, std::function<bool(const AxNode&)> stopAt,
        std::chrono::milliseconds limit, AxWindowHint window) = 0;
    virtual QCoro::Task<AxResult<AxDocumentSnapshot>> focusedDocument(qint32 pid, int maxNodes, int maxChars,
                                                                      std::chrono::milliseconds limit,
                                                                      AxWindowHint window) = 0;
    virtual QCoro::Task<AxResult<QString>> focusedDocumentUrl(qint32 pid, std::chrono::milliseconds limit,
                                                              AxWindowHint window) = 0;
    virtual QCoro::Task<AxResult<std::vector<AxWindowInfo>>> windows(qint32 pid, std::chrono::milliseconds limit) = 0;
    virtual QCoro::Task<AxResult<qint32>> activeApplicationPid(std::chrono::milliseconds limit) = 0;
};
