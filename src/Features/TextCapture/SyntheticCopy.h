#pragma once

// A synthetic Ctrl+C sent to the window that has the keyboard focus, with
// the user's clipboard saved first and put back once the copied text was
// read.
//
// The copy is seen by the clipboard's content changing: a new owner, or the
// same owner serving other content (an application that already owns the
// clipboard copies again without taking it anew). A source that owns the
// clipboard when the copy starts has Kelm serve the same content first, so
// that even a copy of the very text it holds shows as a change. A clipboard
// that held nothing before keeps the copied content: there is nothing of
// the user's to put back. The copy holds the clipboard turn from before it is sent
// until the clipboard is back, so pastes and other copies wait for it.
#include "platform/x11/Clipboard.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class SyntheticCopy {
public:
    // How long a late copy is still watched for after the first wait, so
    // that a slow application's copy never replaces the user's clipboard
    // for good.
    static constexpr std::chrono::milliseconds lateCopyWait{1000};

    // Takes the clipboard turn, saves the clipboard in every format and
    // sends Ctrl+C. Null when the keys could not be sent, or the clipboard's
    // owner does not answer (its content could not be saved): nothing changed.
    static QCoro::Task<std::shared_ptr<SyntheticCopy>> send();

    ~SyntheticCopy();
    SyntheticCopy(const SyntheticCopy&) = delete;
    SyntheticCopy& operator=(const SyntheticCopy&) = delete;

    // Waits up to `wait` for the copy to land (and, when it has not, up to
    // lateCopyWait more), takes the copied text, and puts the user's
    // clipboard back. The copied text, or nothing when the copy did not
    // change the clipboard or copied no text. Once only; later calls give
    // nothing.
    QCoro::Task<std::optional<QString>> finish(std::chrono::milliseconds wait);

    // Whether the clipboard differs from what was saved before the copy.
    bool landed() const;

private:
    SyntheticCopy() = default;
    void restore();

    ClipboardTurn m_turn;
    ClipboardSnapshot m_saved;
    quint64 m_changeCountBefore = 0;
    bool m_finished = false;
};
