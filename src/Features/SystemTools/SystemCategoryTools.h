#pragma once

#include <QString>

#include <optional>

// The executors of the tools of the category "System": notify, say, wait,
// clipboard_get, clipboard_set and shell. Exposed for tests.
namespace SystemCategoryTools {

// The seconds `wait` really waits for an asked value: absent or not a number
// gives 1.0, then at least 0.1 and at most 60.0.
double clampedWaitSeconds(std::optional<double> seconds);
// "Waited 0.1 seconds." — the shortest form that reads back as the same
// value, always with a fractional part.
QString waitResultText(double seconds);

// What clipboard_get answers for a clipboard holding `text` (not empty): the
// text, cut after ProcessRunner::outputCap characters as the other tools'
// output is, with their truncation marker.
QString clipboardResultText(QString text);

} // namespace SystemCategoryTools
