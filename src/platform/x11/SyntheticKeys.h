#pragma once

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>

// Synthetic Ctrl+C / Ctrl+V (and a terminal's Shift+Insert) for the window
// that has the keyboard focus, through the XTest extension.
//
// A shortcut's own modifiers may still be held when these are sent (the
// handler runs on the key's release, often before Alt is let go). They are
// released first, so the target receives plain Ctrl+V rather than
// Ctrl+Alt+V, and they are not pressed again afterwards, since that would
// replay the shortcut.
namespace SyntheticKeys {

// copy: Ctrl+C; paste: Ctrl+V; terminalPaste: Shift+Insert, which X11
// terminal emulators (xterm, VTE, Konsole, urxvt, kitty, Alacritty, st)
// read as "paste the PRIMARY selection" where Ctrl+V is a control character;
// deleteForward: Delete alone (removes a selection that a toolkit keeps
// when it pastes).
enum class Chord { copy, paste, terminalPaste, deleteForward };

struct Result {
    bool ok = false;
    QString error; // why the keys could not be sent (empty when ok)
};

// Whether the X server offers XTest.
bool isAvailable();

// Keycodes of modifier keys (Shift, Control, Alt, Super, AltGr …; not the
// lock keys) that are down now.
QList<quint8> heldModifiers();

// Sends a release for each held modifier key. Returns the keycodes still down
// afterwards: a key held on a physical keyboard stays down for the server
// until the user lets go.
QList<quint8> releaseHeldModifiers();

// Releases held modifiers, then sends the chord (press its modifier, press
// the key, release the key, release the modifier) with no pause.
// Synchronous: one round trip.
Result send(Chord chord);

// Like send(), but when a modifier is still physically held after the
// release, waits up to `modifierWait` for the user to let go before sending
// (checked every few milliseconds, the event loop keeps running).
QCoro::Task<Result> sendWhenModifiersReleased(Chord chord,
                                              std::chrono::milliseconds modifierWait = std::chrono::milliseconds(1000));

} // namespace SyntheticKeys
