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
// clipboard manager) does not.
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

    PasteInsertion();

    // Pastes `text`. Resolves once the clipboard has been restored.
    QCoro::Task<PasteInsertionResult> insertText(QString text);

    // Ends this object's insertions in progress (each restores the
    // clipboard and reports `cancelled`).
    void cancel();

private:
    std::shared_ptr<quint64> m_cancelEpoch;
};
