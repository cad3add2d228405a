/*
 * Carries out the notify, say, wait, clipboard and shell tools as coroutines that take the model's
 * JSON input and give back a text. Missing arguments become defaults, and most failures are thrown
 * as SystemToolError for the caller to turn into a result. say and shell hand their work to
 * ProcessRunner together with the call's cancel token, while wait listens to that token itself.
 * The function at the end enters each one under its tool name.
 */
#include "Features/SystemTools/SystemCategoryTools.h"

#include "Features/SystemTools/ProcessRunner.h"
#include "Features/SystemTools/SystemToolError.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/ToolExecutors.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/time/ContinuousTimer.h"
#include "platform/x11/Clipboard.h"

#include <QClipboard>
#include <QCoro/QCoroSignal>
#include <QGuiApplication>
#include <QLocale>
#include <QMetaObject>
#include <QThread>

#include <cmath>
#include <functional>

using SystemTools::extractDouble;
using SystemTools::extractString;

namespace {

// The clipboard belongs to the GUI thread; the agent runs there, but an
// executor called elsewhere still reaches it safely.
void onGuiThread(const std::function<void()>& work)
{
    // A blocking queued call to the thread one is already on would deadlock, so there the work
    // runs directly. From another thread the call returns only after the work is done, which is
    // why callers may capture their locals by reference.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

QCoro::Task<llm::JsonValue> notify(llm::JsonValue input)
{
    const QString title = extractString(input, QStringLiteral("title")).value_or(QString());
    const QString message = extractString(input, QStringLiteral("message")).value_or(QString());
    DesktopNotifications notifications;
    auto posting = notifications.post(title, message);
    const DesktopNotifications::Outcome outcome = co_await posting;
    if (!outcome.posted())
        throw SystemToolError::commandFailed(outcome.error);
    co_return llm::JsonValue(QStringLiteral("Notification sent: ") + title);
}

QCoro::Task<llm::JsonValue> say(QString program, llm::JsonValue input, llm::ToolCallContext context)
{
    const QString text = extractString(input, QStringLiteral("text")).value_or(QString());
    // The time limit stays at the default of two minutes, and any exit status but 0 is thrown as a
    // failure.
    ProcessRunner::Options options;
    options.cancel = context.cancel;
    // "--": a text that starts with "-" is spoken, not read as an option.
    auto speaking = ProcessRunner::runCommand(program, {QStringLiteral("--"), text}, {0}, options);
    co_await speaking;
    co_return llm::JsonValue(QStringLiteral("Spoke: ") + text);
}

QCoro::Task<llm::JsonValue> wait(llm::JsonValue input, llm::ToolCallContext context)
{
    const double seconds =
        SystemCategoryTools::clampedWaitSeconds(extractDouble(input, QStringLiteral("seconds")));
    // Fractions of a millisecond are dropped: 1.2345 s becomes 1234 ms. The lower clamp of 0.1 s
    // means the timer gets at least 100 ms.
    const auto duration = std::chrono::milliseconds(qint64(std::trunc(seconds * 1000.0)));

    ContinuousTimer timer;
    // The cancel callback refers to locals of this coroutine, so it must not run once the frame is
    // gone; this object is its context and dies with that frame.
    QObject guard;
    bool cancelled = false;
    // Stopping the timer alone would leave the coroutine suspended for good, so the callback also
    // emits the awaited signal by hand. The flag is what tells this wake-up from a wait that ran
    // its full time.
    context.cancel.onCancel(&guard, [&] {
        cancelled = true;
        timer.stop();
        emit timer.timeout();
    });
    // If the flag is already set, the signal went out before anything awaited it, and starting the
    // timer now would wait the whole time for nothing.
    if (!cancelled) {
        auto elapsed = qCoro(&timer, &ContinuousTimer::timeout);
        timer.start(duration);
        co_await elapsed;
    }
    if (cancelled)
        throw SystemToolError::commandFailed(QStringLiteral("The wait was stopped."));
    co_return llm::JsonValue(SystemCategoryTools::waitResultText(seconds));
}

QCoro::Task<llm::JsonValue> clipboardGet()
{
    QString text;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        // Its owner is asked first: one that answers nothing (a suspended
        // program) would hold the interface for seconds.
        auto reading = readClipboardText(QClipboard::Clipboard);
        const ClipboardTextRead read = co_await reading;
        if (!read.readable)
            throw SystemToolError::commandFailed(
                QStringLiteral("The program holding the clipboard does not answer, so it could not be read."));
        // A clipboard that can be read but holds no text ends up as an empty string and is
        // reported below as empty, not as an error.
        text = read.text.value_or(QString());
    } else {
        onGuiThread([&text] { text = QGuiApplication::clipboard()->text(QClipboard::Clipboard); });
    }
    if (text.isEmpty())
        co_return llm::JsonValue(QStringLiteral("(clipboard is empty)"));
    co_return llm::JsonValue(SystemCategoryTools::clipboardResultText(std::move(text)));
}

QCoro::Task<llm::JsonValue> clipboardSet(llm::JsonValue input)
{
    const QString text = extractString(input, QStringLiteral("text")).value_or(QString());
    onGuiThread([&text] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(text, QClipboard::Clipboard);
    });
    co_return llm::JsonValue(QStringLiteral("Copied to clipboard."));
}

QCoro::Task<llm::JsonValue> shell(QString program, llm::JsonValue input, llm::ToolCallContext context)
{
    const QString command = extractString(input, QStringLiteral("command")).value_or(QString());
    // This failure is returned instead of thrown, so the text has to bring its own "Error: "
    // prefix.
    if (command.isEmpty())
        co_return llm::JsonValue(QStringLiteral("Error: No command provided."));
    ProcessRunner::Options options;
    options.timeLimit = ProcessRunner::shellTimeLimit;
    options.cancel = context.cancel;
    // The whole command is one argument after "-c", and the shell does the splitting and quoting.
    // Only status 0 counts as success, so a command ending in a grep without a match (status 1) is
    // reported as a failure.
    auto running = ProcessRunner::runCommand(program, {QStringLiteral("-c"), command}, {0}, options);
    const QString output = co_await running;
    co_return llm::JsonValue(output.isEmpty() ? QStringLiteral("(no output)") : output);
}

} // namespace

namespace SystemCategoryTools {

double clampedWaitSeconds(std::optional<double> seconds)
{
    // NaN has to be replaced before the limits: it compares false with both and would pass through
    // unchanged. An infinite value needs no such care, as the comparisons bring it to 0.1 or 60.
    double value = seconds && !std::isnan(*seconds) ? *seconds : 1.0;
    if (value <= 0.1)
        value = 0.1;
    if (value > 60.0)
        value = 60.0;
    return value;
}

QString waitResultText(double seconds)
{
    // The shortest form of a whole number has no point: 2.0 gives "2" and becomes "2.0" below,
    // while 0.25 stays as it is.
    QString number = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!number.contains(QLatin1Char('.')))
        number += QStringLiteral(".0");
    return QStringLiteral("Waited %1 seconds.").arg(number);
}

QString clipboardResultText(QString text)
{
    if (text.size() <= ProcessRunner::outputCap)
        return text;
    qsizetype keep = ProcessRunner::outputCap;
    // The cap counts UTF-16 units. If the last unit kept is the first half of a surrogate pair,
    // its other half would fall beyond the cut, so both go and the text is one unit shorter.
    if (text.at(keep - 1).isHighSurrogate())
        --keep; // a character is never split
    text.truncate(keep);
    text += ProcessRunner::truncationMarker;
    // Truncating keeps the memory of the original text, which may be far larger than the cap; this
    // gives it back.
    text.squeeze();
    return text;
}

} // namespace SystemCategoryTools

void addSystemCategoryToolExecutors(ToolExecutors& executors, const ToolHost& host)
{
    // The program names are copied into the lambdas, so the executors do not depend on `host`
    // outliving this call.
    const QString speech = host.programs.speech;
    const QString shellProgram = host.programs.shell;
    // The keys have to match the catalogue's tool names: SystemToolManager looks executors up by
    // name, and a tool without one only answers that it is not available.
    executors.insert(QStringLiteral("notify"),
                     [](llm::JsonValue input, llm::ToolCallContext) { return notify(std::move(input)); });
    executors.insert(QStringLiteral("say"), [speech](llm::JsonValue input, llm::ToolCallContext context) {
        return say(speech, std::move(input), std::move(context));
    });
    executors.insert(QStringLiteral("wait"), [](llm::JsonValue input, llm::ToolCallContext context) {
        return wait(std::move(input), std::move(context));
    });
    executors.insert(QStringLiteral("clipboard_get"), [](llm::JsonValue, llm::ToolCallContext) { return clipboardGet(); });
    executors.insert(QStringLiteral("clipboard_set"),
                     [](llm::JsonValue input, llm::ToolCallContext) { return clipboardSet(std::move(input)); });
    executors.insert(QStringLiteral("shell"), [shellProgram](llm::JsonValue input, llm::ToolCallContext context) {
        return shell(shellProgram, std::move(input), std::move(context));
    });
}
