#pragma once

#include "llm/CancelToken.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>

// Runs a program for a built-in tool and hands back its trimmed output.
// The program gets its arguments as they are (no shell in between, unless the
// program is the shell), standard input on /dev/null and a process group of
// its own, which is ended (SIGTERM, then SIGKILL 2 s later) when the run's
// cancel token fires or the time limit passes. Each output stream is kept up
// to 1 MiB; a longer one ends in "\n…(truncated)". Stateless: runs may
// overlap.
namespace ProcessRunner {

constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::minutes(2);
constexpr std::chrono::milliseconds shellTimeLimit = std::chrono::minutes(10);
constexpr qint64 outputCap = 1 << 20;
inline const QString truncationMarker = QStringLiteral("\n…(truncated)");

struct Options {
    std::chrono::milliseconds timeLimit = defaultTimeLimit;
    llm::CancelToken cancel;
    // Statuses that count as success when the child printed something (grep
    // ends with 2 when some files could not be read, matches or not).
    QSet<int> allowedWithOutput;
};

// The child's standard output, decoded as UTF-8 and trimmed (bytes that are
// not UTF-8, such as a Latin-1 file name, are shown as U+FFFD and a note
// says how many), when it exits with a status in
// `allowedStatuses`. Throws ProcessLaunchError when the program can't be
// started (arguments too long for the system: "The command is too long to
// run: ..." with the limit), and SystemToolError otherwise: the child's trimmed error output
// ("Unknown error" when there is none) for another status or a signal, or
// the reason a stopped run was stopped.
QCoro::Task<QString> runCommand(QString program, QStringList arguments, QSet<int> allowedStatuses,
                                Options options = {});

// The bytes as UTF-8 text, each byte that is not part of valid UTF-8 shown
// as U+FFFD (`replaced` counts them). `cut` says the bytes were cut off at a
// cap, so a character split there is dropped rather than shown as U+FFFD.
QString decodeOutput(QByteArray bytes, bool cut, qsizetype* replaced = nullptr);

// The line that follows an output in which `replaced` bytes are shown as
// U+FFFD.
QString replacementNote(qsizetype replaced);

} // namespace ProcessRunner
