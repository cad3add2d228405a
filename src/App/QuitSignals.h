#pragma once

#include <chrono>

class QObject;

// Turns SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl+C in a
// terminal) into an ordinary quit of the event loop, so that Kelm ends the
// way "Quit Kelm" ends it: child processes ended, log written out.
//
// The session gives a program little time, so a watchdog thread makes sure
// Kelm ends within a second even when the interface thread can't answer: if
// the process is still there `patience` after the signal (or a second signal
// comes), it lets a store write under way finish, ends the child processes,
// writes out the log and exits. Call once, after the application object
// exists.
//
// Chat turns that had ended when the signal came and are still being saved
// (PendingSaves) are waited for first, at most `savePatience` (well within
// the few seconds a session manager gives): the quit begins once they are
// stored, and the log names those it could not wait for.
namespace QuitSignals {

inline constexpr std::chrono::milliseconds patience{300};
inline constexpr std::chrono::milliseconds savePatience{4000};

void install(QObject* context);

// The ordinary quit ("Quit Kelm", and a quit signal): whatever keeps a
// turn for a later save saves it now, then the event loop ends once the
// pending saves are stored, at most `savePatience` later. What it could not
// wait for is logged and named to the user at the next start. Interface
// thread; a second call does nothing.
void quit();

// Called as the process starts its exit, once everything of Kelm's own has
// been torn down: from then on the watchdog leaves the end to the exit under
// way (or, if it is ending the process already, finishes that first), so the
// two never tear down the same objects at once.
void leaving();

// Whether a quit signal has arrived (the quit then gives child processes
// less time to end).
bool received();

} // namespace QuitSignals
