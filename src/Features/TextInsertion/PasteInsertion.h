#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

// Why a paste did not happen.
struct PasteInsertionError {
    enum class Kind {
        noDesktop,            // no X11 display to paste into
        clipboardUnavailable, // Kelm could not take the clipboard
        keystrokeFailed,      // the synthetic Ctrl+V could not be sent
        notTaken,             // the application in front never fetched the text (a
                              // clipboard manager's copy is no paste)
        notChanged,           // it fetched the text, but its focused text read the
                              // same before and after (a read-only view)
        clipboardUnreadable,  // the program holding the clipboard does not answer:
                              // its content could not be saved, so it was left alone
        cancelled,            // cancel() was called
    };
    Kind kind = Kind::noDesktop;
    QString detail;

    // One line for the user ("Could not paste: …").
    QString description() const;
};

struct PasteInsertionResult {
    std::optional<PasteInsertionError> error;
    // True when the user's clipboard content was put back.
    bool clipboardRestored = false;

    bool succeeded() const { return !error.has_value(); }
    // The application may well not have the text: it belongs on the
    // clipboard, where the user can paste it by hand.
    bool textNotDelivered() const
    {
        return error
            && (error->kind == PasteInsertionError::Kind::notTaken || error->kind == PasteInsertionError::Kind::notChanged);
    }
};

// Puts text into the application that has the keyboard focus, by way of the
// clipboard: the user's clipboard is saved in every format, the text is put
// on it, a synthetic Ctrl+V is sent (with the shortcut's modifiers released
// first), and once the application has fetched the text the user's
// clipboard is put back. An empty clipboard is left holding the pasted text.
// A terminal emulator gets the text on the PRIMARY selection too and
// Shift+Insert instead of Ctrl+V; its PRIMARY selection is put back after.
//
// Only a fetch by the window in front (its X client, or its process)
// counts as the paste: another program reading the clipboard meanwhile (a
// clipboard manager) does not. Where the accessibility bus shows the focused
// text of the window in front, before and after, the paste must also change
// it (or its selection): a read-only view fetches the text and inserts
// nothing. A read that does not answer proves nothing either way
// (PasteVerification::verdict).
//
// A clipboard whose owner does not answer is never read on the interface
// thread's time, nor replaced: the paste is refused and the content left as
// it was.
//
// The user's clipboard is restored on every path: success, failure,
// cancellation, and the calling task being dropped. Insertions run one at a
// time (shared with every other borrower of the clipboard), so a second one
// never saves the first one's text as the user's. No application is
// activated here: callers that need one in front activate it first.
class PasteInsertion {
public:
    // The shortest time between Ctrl+V and the restore of the clipboard.
    static constexpr std::chrono::milliseconds restoreDelay{200};
    // The longest wait for the application to fetch the text; without a
    // fetch by then the paste is reported as not made.
    static constexpr std::chrono::milliseconds fetchDeadline{2000};
    // After a fetch, the clipboard stays until no fetch came for this long
    // (applications may ask for several formats).
    static constexpr std::chrono::milliseconds quietAfterFetch{50};
    // How long a modifier key still held from the shortcut may delay Ctrl+V.
    static constexpr std::chrono::milliseconds modifierWait{1000};

    // After the fetch, how long the focused text may take to show the paste.
    static constexpr std::chrono::milliseconds changeDeadline{1500};
    // The limit of each read of the focused text. An application that does
    // not answer within it is judged by its fetch alone.
    static constexpr std::chrono::milliseconds focusReadLimit{2000};

    struct Options {
        // The text replaces the selection: where the toolkit keeps the
        // selection on paste (Tk), it is deleted first, provided that the
        // selection is still `replacedText`.
        bool replaceSelection = false;
        // The selection as read from the focused widget when the request
        // began (empty: none was read, and nothing is deleted).
        QString replacedText;
    };

    PasteInsertion();

    // Pastes `text`. Resolves once the clipboard has been restored.
    QCoro::Task<PasteInsertionResult> insertText(QString text) { return insertText(std::move(text), Options{}); }
    QCoro::Task<PasteInsertionResult> insertText(QString text, Options options);

    // Ends this object's insertions in progress (each restores the
    // clipboard and reports `cancelled`).
    void cancel();

private:
    std::shared_ptr<quint64> m_cancelEpoch;
};
