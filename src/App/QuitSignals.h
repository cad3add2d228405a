#pragma once

class QObject;

// Turns SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl+C in a
// terminal) into an ordinary quit of the event loop, so that Kelm ends the
// way "Quit Kelm" ends it: child processes ended, log written out. Call once,
// after the application object exists.
namespace QuitSignals {

void install(QObject* context);

} // namespace QuitSignals
