#pragma once

#include "platform/x11/X11Connection.h"

#include <QList>

// Keeps what the user types from the program in front while a window of
// Kelm's is on its way to the front (the bar opening over it, or stepping
// aside for a picture of the screen): the keyboard is grabbed on a private
// connection, the keys that come meanwhile are kept, and when the window
// has the focus they are sent again, in order, to it.
//
// Synthetic keys that Kelm sends to the program in front (a copy) must reach
// it: SyntheticKeys lets the keyboard go for as long as it sends them
// (`Pause`).
//
// One hold at a time, which several steps may share; main thread only.
class KeyboardHold {
public:
    static KeyboardHold& shared();

    // Grabs the keyboard. `grabWindow` 0: the window that has the input
    // focus, so the program in front is told of no focus change (GTK and
    // Qt programs would otherwise drop their focused element, which the
    // accessibility reads look for); the root window where none has it.
    // True when this call took the hold, or joined one that is on (a step
    // that holds the keys while an earlier one still waits for its window):
    // the caller ends it, and the keyboard is let go when the last holder
    // ends. A join with a `grabWindow` moves the grab there. False when the
    // keyboard can't be grabbed (another program holds it).
    bool begin(X11::Window grabWindow = 0);

    bool isHeld() const { return m_held; }

    // Whether the X server gives the keyboard focus to `window` now (the
    // window itself, not what a toolkit still believes).
    static bool hasInputFocus(X11::Window window);

    // Ends this caller's part of the hold; the last one lets the keyboard
    // go. With `replay`, the keys typed meanwhile are sent again (XTest) to
    // the window that has the focus now, in the order they were typed; an
    // earlier holder's end keeps them for the last. Returns how many key
    // presses were kept (0 while others still hold).
    int end(bool replay);

    // Ends the hold whoever holds it, dropping the keys kept: for an owner
    // that goes away while steps of it may still hold (and, after
    // `maximumHold`, for a hold a step never ended), so the keyboard is
    // never kept from the user for long.
    void release();
    static constexpr int maximumHoldMs = 10'000;

    // Lets the keyboard go for its lifetime, when held (the keys kept so far
    // stay kept), and takes it again after.
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        bool m_paused = false;
    };

private:
    KeyboardHold() = default;
    bool grab();
    void ungrab();
    // Reads the key events that reached the grab so far (a round trip first,
    // so that every event the server sent before is in).
    void collect();

    struct Key {
        bool press = false;
        quint8 keycode = 0;
    };

    xcb_connection_t* m_conn = nullptr;
    X11::Window m_root = 0;
    X11::Window m_grabWindow = 0;
    bool m_held = false;
    int m_holders = 0;
    quint64 m_generation = 0;
    bool m_grabbed = false;
    QList<Key> m_keys;
};
