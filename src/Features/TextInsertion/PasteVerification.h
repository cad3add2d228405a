#pragma once

// Whether a paste changed anything in the application that fetched it.
//
// An application may read the clipboard on Ctrl+V and then insert nothing
// (a GTK view that is read-only asks for the text anyway), so a fetch alone
// does not prove a paste. Where the accessibility bus shows the focused
// element's text, that text (and its selection) is read before the keys and
// again after the fetch: a paste changes one of them.
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

// The focused element of the window in front, as the accessibility bus
// shows it.
struct FocusedTextState {
    // Its focused element and that element's text could be read.
    bool read = false;
    // The application is on the accessibility bus but did not answer in time:
    // nothing can be told of it.
    bool unanswered = false;
    QString text;
    std::optional<QString> selection;
};

enum class PasteEvidence {
    changed,   // the focused text or its selection differs
    unchanged, // both are as they were
    unknown,   // read before, but not after (the focus moved, no answer)
};

namespace PasteVerification {

// Compares what was read before the paste with what was read after it.
// Only called when `before` was read.
PasteEvidence compare(const FocusedTextState& before, const FocusedTextState& after);

// Reads the focused element of process `pid`'s active window, within `limit`
// for each of the two reads it makes. `read` is false when the process shows
// no focused element with text (no accessibility, a password field) or did
// not answer in time (then `unanswered` is set).
QCoro::Task<FocusedTextState> readFocusedText(qint32 pid, std::chrono::milliseconds limit);

} // namespace PasteVerification
