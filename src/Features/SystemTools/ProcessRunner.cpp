/*
 * Runs a program as a child process and returns its standard output as text, or throws. runCommand
 * starts the child, ties the caller's cancel to it, waits for its end, and then judges first how
 * it ended and next its status. A failed start becomes a ProcessLaunchError; a stop, a time-out or
 * a status that isn't accepted becomes a SystemToolError. The log lines carry a label, statuses
 * and byte counts, while the output itself goes only into the result or the exception.
 */
#include "Features/SystemTools/ProcessRunner.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Features/SystemTools/SystemToolError.h"
#include "Features/SystemTools/Utf8Text.h"
#include "platform/process/ChildProcess.h"

#include <QCoro/QCoroSignal>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

const FeatureLogger appleScriptLog(QStringLiteral("AppleScript"));

// number drops trailing zeros: 1500 ms reads "1.5" and 30000 ms reads "30".
QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(double(duration.count()) / 1000.0);
}

// The kept bytes as text, trimmed, with a note when bytes had to be shown as
// U+FFFD and the marker when the stream was cut. `whenEmpty` stands in for
// nothing to show.
QString outputText(const QByteArray& bytes, bool truncated, const QString& whenEmpty = QString())
{
    qsizetype replaced = 0;
    QString text = ProcessRunner::decodeOutput(bytes, truncated, &replaced).trimmed();
    if (text.isEmpty())
        text = whenEmpty;
    // The note starts with a line break, which this second trim removes when there is no text
    // above it.
    if (replaced > 0)
        text = (text + ProcessRunner::replacementNote(replaced)).trimmed();
    if (truncated)
        text = (text + ProcessRunner::truncationMarker).trimmed();
    return text;
}

// "128 KiB", "2 MiB", "2.5 MiB": a size of the kind the kernel's limits have.
QString sizeText(qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    // Rounded up, so a size is not understated: 131072 bytes read "128 KiB" and 131073 read "129
    // KiB".
    if (bytes < mebibyte)
        return QStringLiteral("%1 KiB").arg((bytes + 1023) / 1024);
    return QStringLiteral("%1 MiB").arg(QString::number(double(bytes) / double(mebibyte), 'g', 3));
}

// Why the kernel refused to start the program with these arguments (E2BIG),
// in words: "Argument list too long" misleads about a single long command.
ProcessLaunchError tooLongError(const QString& program, const QStringList& arguments)
{
    const ChildProcess::ArgumentLimits limits = ChildProcess::argumentLimits();
    // The program's own name is measured along with the arguments, in encoded bytes, not
    // characters.
    qint64 longest = QFile::encodeName(program).size();
    for (const QString& argument : arguments)
        longest = std::max<qint64>(longest, argument.toUtf8().size());
    // The extra 1 is for the zero byte that ends a string: with a limit of 131072, an argument of
    // 131071 bytes fits and one of 131072 does not. When no single string is too long, the total
    // must be the cause, and the second text names both limits.
    if (longest + 1 > limits.perString) {
        return ProcessLaunchError(E2BIG, QStringLiteral("The command is too long to run: one of its arguments is %1, "
                                                        "and the system takes at most %2 in one argument.")
                                             .arg(sizeText(longest), sizeText(limits.perString)));
    }
    return ProcessLaunchError(E2BIG, QStringLiteral("The command is too long to run: its arguments and environment "
                                                    "pass the system's limit of %1 in all, or %2 in one.")
                                         .arg(sizeText(limits.total), sizeText(limits.perString)));
}

} // namespace

// strerror answers in the locale's encoding, hence fromLocal8Bit. The number is kept beside the
// message for summary().
ProcessLaunchError::ProcessLaunchError(const QString& program, int errorNumber)
    : std::runtime_error(QStringLiteral("Could not start %1: %2")
                             .arg(program, QString::fromLocal8Bit(std::strerror(errorNumber)))
                             .toStdString())
    , m_errorNumber(errorNumber)
{
}

ProcessLaunchError::ProcessLaunchError(int errorNumber, const QString& description)
    : std::runtime_error(description.toStdString())
    , m_errorNumber(errorNumber)
{
}

// Built from the number alone, so neither the program nor the description gets into a log through
// it.
QString ProcessLaunchError::summary() const
{
    return LogRedaction::errorSummary(QStringLiteral("POSIX"), m_errorNumber);
}

namespace ProcessRunner {

// Without the drop, a character split by the cut would be counted among the replaced bytes,
// although the program wrote it correctly. `bytes` is a copy because the drop shortens it.
QString decodeOutput(QByteArray bytes, bool cut, qsizetype* replaced)
{
    if (cut)
        dropSplitUtf8Character(bytes);
    return decodeUtf8Lossy(bytes, replaced);
}

QString replacementNote(qsizetype replaced)
{
    return replaced == 1
               ? QStringLiteral("\n…(1 byte that is not UTF-8 text is shown as \uFFFD; nothing else was changed)")
               : QStringLiteral("\n…(%1 bytes that are not UTF-8 text are shown as \uFFFD; nothing else was changed)")
                     .arg(replaced);
}

// The parameters are taken by value because this coroutine still uses them after it has been
// suspended, when references to the caller's objects might no longer hold.
QCoro::Task<QString> runCommand(QString program, QStringList arguments, QSet<int> allowedStatuses, Options options)
{
    const QString label = LogRedaction::commandLabel(program);
    ChildProcess::Options processOptions;
    processOptions.program = program;
    processOptions.arguments = arguments;
    processOptions.outputCap = outputCap;
    processOptions.timeLimit = options.timeLimit;
    // Owned by this frame; the agent may stop awaiting the tool, but the tool
    // itself runs on until the child has ended.
    auto child = std::make_unique<ChildProcess>(std::move(processOptions));

    if (!child->start()) {
        const int startError = child->result().startError;
        // E2BIG alone gets a worked-out explanation; other errors use the system's own words. The
        // log line below takes only the summary, while the exception carries the full text.
        const ProcessLaunchError error =
            startError == E2BIG ? tooLongError(program, arguments) : ProcessLaunchError(program, startError);
        appleScriptLog.error(
            [&] { return QStringLiteral("Failed to launch command %1 error=%2").arg(label, error.summary()); });
        throw error;
    }

    ChildProcess* process = child.get();
    // Declared after `child`, so it is destroyed first and the connection is gone before the
    // process that the lambda points to.
    QObject guard; // drops the cancel connection when this run ends
    options.cancel.onCancel(&guard, [process] { process->terminate(); });
    // A child that has already ended is not awaited, because its finished signal may have passed
    // and the wait would not end.
    if (!process->isFinished()) {
        auto ended = qCoro(process, &ChildProcess::finished);
        co_await ended;
    }

    const ChildProcess::Result& result = process->result();
    // Settled before any status is looked at, so a stopped command's partial output is not
    // returned as a result.
    if (result.end == ChildProcess::End::terminated || result.end == ChildProcess::End::timedOut) {
        const bool timedOut = result.end == ChildProcess::End::timedOut;
        appleScriptLog.error([&] {
            return QStringLiteral("Command %1 %2 stderrBytes=%3")
                .arg(label, timedOut ? QStringLiteral("timed out") : QStringLiteral("stopped"))
                .arg(result.errorBytes);
        });
        throw SystemToolError::commandFailed(
            timedOut ? QStringLiteral("The command did not finish within %1 seconds and was stopped.")
                           .arg(secondsText(options.timeLimit))
                     : QStringLiteral("The command was stopped."));
    }

    // A signal counts as the shell reports it: 128 + the signal's number.
    const int status = result.end == ChildProcess::End::signalled ? 128 + result.signal : result.exitStatus;
    // A status in allowedWithOutput counts only when there is something to show: if 1 is listed
    // there, output "x\n" succeeds, while "\n" is blank after trimming and fails.
    const bool succeeded =
        allowedStatuses.contains(status)
        || (options.allowedWithOutput.contains(status)
            && !outputText(result.standardOutput, result.outputTruncated).isEmpty());
    // The exit is required as well: a child killed by signal 9 fails even if 137 is an allowed
    // status.
    if (result.end == ChildProcess::End::exited && succeeded) {
        appleScriptLog.info([&] {
            return QStringLiteral("Command %1 completed status=%2 stdoutBytes=%3")
                .arg(label)
                .arg(status)
                .arg(result.outputBytes);
        });
        co_return outputText(result.standardOutput, result.outputTruncated);
    }

    appleScriptLog.error([&] {
        return QStringLiteral("Command %1 failed status=%2 stderrBytes=%3").arg(label).arg(status).arg(result.errorBytes);
    });
    // The message is built from standard error alone; what the child wrote to standard output is
    // not part of it.
    throw SystemToolError::commandFailed(
        outputText(result.standardError, result.errorTruncated, QStringLiteral("Unknown error")));
}

} // namespace ProcessRunner
