#pragma once

// The last steps of Kelm, once its event loop has ended and before the
// application object and the logger are torn down: work still running on
// worker threads (keychain calls, a pending unlock prompt among them) is
// ended and drained, so nothing finishes after the objects it reports to,
// then the log is written out.
namespace ShutDown {

void afterEventLoop();

} // namespace ShutDown
