#pragma once

// Which element of an application has the keyboard focus (a terminal's
// tab, a browser tab's text field), read over the accessibility bus, so
// that an answer is pasted only where the user started.
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>

namespace FocusedElement {

// The element of `pid` that has the focus: its bus name and path. Empty
// when the bus is off, the application does not answer in `limit`, or
// none of its elements has the focus.
QCoro::Task<QString> of(qint32 pid, std::chrono::milliseconds limit);

// Whether an answer may be pasted: the element recorded when the request
// began (`recorded`) has the focus now (`now`), or either is unknown.
bool stillFocused(const QString& recorded, const QString& now);

// Reads the focused element of `pid` now and checks it against `recorded`.
QCoro::Task<bool> stillFocused(qint32 pid, QString recorded);

// What the bar says when it kept the answer for that reason.
QString movedText();

} // namespace FocusedElement
