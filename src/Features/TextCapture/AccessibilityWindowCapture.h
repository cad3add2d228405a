#pragma once

// The focused window of an application as Markdown, read through the
// accessibility bus around the mouse pointer. The "{{windowContent}}"
// capture for applications that are no supported browser.
#include "Features/TextCapture/ApplicationDirectory.h"

#include <QCoro/QCoroTask>
#include <QPoint>

#include <functional>
#include <optional>

class AccessibilityWindowCapture {
public:
    explicit AccessibilityWindowCapture(ApplicationDirectory directory = ApplicationDirectory::system());

    // Never throws; the empty text when no application or focused window can
    // be found, the bus is off or the application does not answer in time.
    // A window that takes longer to read than the time limit gives what was
    // read until then, in order (logged as cut). With an X11 `window` of the
    // application (the one the user was in), that window is read rather
    // than whichever of the application's windows is active now.
    QCoro::Task<QString> captureWindowContentAsMarkdown(std::optional<qint32> pid, quint32 window = 0) const;

    // Where the pointer is; QCursor::pos() unless a test sets it.
    std::function<QPoint()> pointerPosition;

private:
    ApplicationDirectory m_directory;
};
