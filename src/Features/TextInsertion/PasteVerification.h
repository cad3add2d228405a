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

// What a paste came to, as the user is told.
enum class PasteVerdict {
    pasted,     // the window in front took the text, and nothing that answered says otherwise
    notTaken,   // the window in front never fetched the text
    notChanged, // it fetched the text, yet its focused text read the same before and after
};

namespace PasteVerification {

// The verdict on a paste: whether the window in front fetched the text, and
// its focused text read before the keys and after the fetch (a read not made
// is a default state). "Nothing changed" is said only when both reads
// answered and are equal; a read that did not answer, or found no focused
// text, tells nothing, and the fetch judges, as for programs not on the
// accessibility bus.
PasteVerdict verdict(bool fetched, const FocusedTextState& before, const FocusedTextState& after);

// Reads the focused element of process `pid`'s active window, within `limit`
// for each of the two reads it makes. `read` is false when the process shows
// no focused element with text (no accessibility, a password field) or did
// not answer in time (then `unanswered` is set).
QCoro::Task<FocusedTextState> readFocusedText(qint32 pid, std::chrono::milliseconds limit);

} // namespace PasteVerification
