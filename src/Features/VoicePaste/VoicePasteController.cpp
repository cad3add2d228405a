/*
 * Carries a recording from a shortcut press or a command request to its end, through the states
 * idle, recording, transcribing and pasting, with finish() bringing it back to idle. The waiting
 * parts are coroutines that keep the value of m_flow they began with. After each co_await they
 * return at once if the controller is gone or m_flow has moved on, so cancel() silences whatever
 * is still suspended by raising that number. Pastes and commands share beginCapture() and part at
 * the stop, where a command's text goes to m_commandCompletion. That completion is taken out with
 * std::exchange wherever it is answered, so it can't run twice.
 */
#include "Features/VoicePaste/VoicePasteController.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "platform/x11/Clipboard.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

static const FeatureLogger voiceLog(QStringLiteral("VoicePaste"));

namespace {

// A pid of 0 or less names no process, and Kelm's own is refused so that a transcript is never
// aimed at Kelm itself.
bool isOtherProcess(qint64 pid)
{
    return pid > 0 && pid != QCoreApplication::applicationPid();
}

QString pidText(const std::optional<VoicePasteTarget>& target)
{
    return target ? QString::number(target->pid) : QStringLiteral("nil");
}

// Present, and more than white space and line breaks.
bool isUsable(const std::optional<TranscriptionResult>& result)
{
    return result && !result->text.trimmed().isEmpty();
}

// The top-most window of a process that has one on the desktop.
std::optional<VoicePasteTarget> targetOfProcess(qint64 pid)
{
    if (!isOtherProcess(pid))
        return std::nullopt;
    for (const DesktopApplication& app : DesktopApplications::running())
        if (app.pid == pid && !app.isSelf)
            return VoicePasteTarget{app.pid, app.window};
    // The process has no window in the list. Window 0 keeps the pid for sourceAppPID(), but
    // isInFront() never accepts it, so such a transcript ends on the clipboard.
    return VoicePasteTarget{pid, 0};
}

// Compares the process as well as the window, because X11 can give the id of a closed window to
// another client.
bool isInFront(const VoicePasteTarget& target)
{
    const std::optional<DesktopApplication> front = DesktopApplications::frontmost();
    return front && target.window != 0 && front->window == target.window && front->pid == target.pid;
}

} // namespace

// With empty parts the flow runs the same, without an overlay or a cancel key.
VoicePasteController::VoicePasteController(AppState* appState, QObject* parent)
    : VoicePasteController(appState, Parts{}, parent)
{
}

VoicePasteController::VoicePasteController(AppState* appState, Parts parts, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_parts(std::move(parts))
{
    if (m_parts.shortcuts) {
        GlobalShortcuts& shortcuts = *m_parts.shortcuts;
        // Declared once here and switched off at once, so that Escape keeps working in other
        // applications until beginCapture() arms it.
        shortcuts.declare(cancelShortcutName, KeySymbols::parse(QStringLiteral("Escape")));
        shortcuts.disable(cancelShortcutName);
        // The handler stays with the shortcut component, which may outlive the controller, so it
        // holds a guarded pointer and not `this`.
        const QPointer<VoicePasteController> self(this);
        shortcuts.onKeyUp(cancelShortcutName, [self] {
            // After the shortcut component's event handling has returned.
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self)
                        self->cancel();
                },
                Qt::QueuedConnection);
        });
    }
    voiceLog.notice([] { return QStringLiteral("VoicePasteController initialized"); });
}

VoicePasteController::~VoicePasteController()
{
    // A waiting command still gets its answer.
    if (auto completion = std::exchange(m_commandCompletion, nullptr))
        completion(std::nullopt);
    // Gives Escape back to the other applications. The shortcut component is not owned here and
    // must outlive the controller.
    armCancelKey(false);
}

// Linux process ids stay below 2^22, so narrowing to 32 bits loses nothing.
std::optional<qint32> VoicePasteController::sourceAppPID() const
{
    return m_target ? std::optional<qint32>(qint32(m_target->pid)) : std::nullopt;
}

// The field changes before the signal goes out, so a slot reads the new state. Cancelling a start
// that is still loading goes from idle to idle and emits nothing.
void VoicePasteController::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void VoicePasteController::setRecordingForCommand(bool forCommand)
{
    if (m_isRecordingForCommand == forCommand)
        return;
    m_isRecordingForCommand = forCommand;
    emit isRecordingForCommandChanged();
}

// finish() and the destructor disarm without knowing whether the key was armed, so disable() is
// also called on a key that is already off.
void VoicePasteController::armCancelKey(bool armed)
{
    if (!m_parts.shortcuts)
        return;
    if (armed)
        m_parts.shortcuts->enable(cancelShortcutName);
    else
        m_parts.shortcuts->disable(cancelShortcutName);
}

// Example: the command bar was opened over process 4100 and process 5200 is now in front. With
// `preferAppStateSnapshot` the result is 4100, without it 5200. With Kelm itself in front, both
// give 4100.
std::optional<VoicePasteTarget> VoicePasteController::resolveTarget(bool preferAppStateSnapshot) const
{
    const std::optional<qint32> snapshot = m_appState->sourceAppPID();
    if (preferAppStateSnapshot && snapshot && isOtherProcess(*snapshot))
        return targetOfProcess(*snapshot);
    if (const auto front = DesktopApplications::frontmost(); front && !front->isSelf && isOtherProcess(front->pid))
        return VoicePasteTarget{front->pid, front->window};
    if (snapshot && isOtherProcess(*snapshot))
        return targetOfProcess(*snapshot);
    // Stacking order from the top: the application last in front comes first.
    for (const DesktopApplication& app : DesktopApplications::running())
        if (!app.isSelf && isOtherProcess(app.pid))
            return VoicePasteTarget{app.pid, app.window};
    return std::nullopt;
}

std::optional<qint32> VoicePasteController::resolveSourceAppPID(bool preferAppStateSnapshot) const
{
    const std::optional<VoicePasteTarget> target = resolveTarget(preferAppStateSnapshot);
    return target ? std::optional<qint32>(qint32(target->pid)) : std::nullopt;
}

// Draws from m_state, so callers set the new state before asking for the overlay. Returns null
// when there is no factory, and callers must allow for that.
VoicePasteOverlay* VoicePasteController::getOrCreateWindow()
{
    if (m_window) {
        // Clears a message left from an earlier flow.
        m_window->updateContent(m_state, std::nullopt);
        return m_window.get();
    }
    if (!m_parts.overlay)
        return nullptr;
    // The overlay keeps this callback and asks again for the manager at every call, so an
    // application state or manager that is gone reads as level 0.
    const QPointer<AppState> appState(m_appState);
    m_window = m_parts.overlay(m_state, [appState]() -> float {
        return appState && appState->sttManager() ? appState->sttManager()->audioLevel() : 0.0f;
    });
    return m_window.get();
}

// Idle is given to the pill only, and m_state is left alone: while the message stands, toggle()
// still sees transcribing or pasting and ignores presses.
void VoicePasteController::showMessage(const QString& message)
{
    if (m_window)
        m_window->updateContent(State::idle, message);
}

// The common end of pastes, commands and cancels. It leaves m_flow, m_starting and the command
// fields to its callers. stateChanged goes out before the target is cleared, so a slot can still
// read the old one.
void VoicePasteController::finish()
{
    if (m_window)
        m_window->hide();
    setState(State::idle);
    m_target.reset();
    armCancelKey(false);
}

// Without a store the transcript is skipped, and a failed save is only logged: neither holds up
// the paste or the command's answer.
void VoicePasteController::storeTranscript(const QString& text, double duration, const QString& source)
{
    ModelStore* store = m_appState->modelContainer();
    if (!store)
        return;
    // Behind a large answer the store's worker writes, not on the interface.
    store->writeInOrder([transcript = Transcript(text, duration, source)](ModelStore& writer) {
        // The closure owns its transcript and uses nothing of the controller, which may be gone
        // when this runs.
        StoreError error;
        if (!writer.save(transcript, &error))
            voiceLog.warning([&] { return QStringLiteral("Transcript could not be saved: %1").arg(error.description()); });
    });
}

void VoicePasteController::toggle()
{
    switch (m_state) {
    case State::transcribing:
    case State::pasting:
        return;
    case State::recording:
        if (m_isRecordingForCommand)
            stopAndTranscribeForCommand();
        else
            stopAndTranscribe();
        return;
    case State::idle:
        // Also reached while a start is loading the model, since the state is idle until then.
        // startRecording() tells the two apart by m_starting.
        startRecording();
        return;
    }
}

void VoicePasteController::startRecording()
{
    // The model may still be loading for an earlier press.
    if (m_starting || m_appState->sttManager()->isRecording())
        return;
    // Chosen at the press and not when the model is ready, so that switching windows during a slow
    // load doesn't move the target. `false` lets the window in front win over the command bar's
    // source application.
    m_target = resolveTarget(false);
    voiceLog.notice([&] { return QStringLiteral("Started voice paste recording for pid=%1").arg(pidText(m_target)); });
    beginCapture();
}

// A refused request is answered inside this call, so the caller must be ready for its completion
// to run before recordForCommand() returns.
void VoicePasteController::recordForCommand(TranscriptCompletion completion)
{
    if (m_appState->sttManager()->isRecording()) {
        voiceLog.warning([] { return QStringLiteral("recordForCommand requested while STT is already recording"); });
        if (completion)
            completion(std::nullopt);
        return;
    }
    // A voice paste still transcribing or pasting owns the overlay and the
    // target until it ends.
    if (m_state != State::idle) {
        voiceLog.warning([] { return QStringLiteral("recordForCommand requested while a voice paste is finishing"); });
        if (completion)
            completion(std::nullopt);
        return;
    }
    // A command still waiting for a start gets its answer now (nothing):
    // one recording serves the newest request, and no completion is left
    // waiting.
    if (auto previous = std::exchange(m_commandCompletion, nullptr)) {
        voiceLog.warning([] { return QStringLiteral("recordForCommand replaced a request whose recording had not started"); });
        previous(std::nullopt);
    }
    // This also turns a voice paste that is still starting into the command's recording: its
    // target is replaced below, the next press goes to stopAndTranscribeForCommand(), and nothing
    // is pasted.
    setRecordingForCommand(true);
    m_commandCompletion = std::move(completion);
    m_target = resolveTarget(true);
    voiceLog.notice([&] { return QStringLiteral("Started command voice recording for pid=%1").arg(pidText(m_target)); });
    // A start under way (the model loading) serves this request too.
    if (!m_starting)
        beginCapture();
}

void VoicePasteController::beginCapture()
{
    // Set before the coroutine is called, because it runs at once up to its first real wait. If
    // the start finished without waiting, setting the flag afterwards would leave it on for good.
    m_starting = true;
    const quint64 flow = ++m_flow;
    // The controller and the number are parameters and not captures: the lambda object is gone at
    // the end of this statement, while parameters live in the coroutine's own frame.
    [](QPointer<VoicePasteController> self, quint64 flow) -> QCoro::Task<> {
        auto begin = self->m_appState->sttManager()->beginRecording();
        const bool started = co_await begin;
        if (!self)
            co_return;
        // Example: a start has flow 1, a cancel makes it 2, and a new press makes it 3 and sets
        // m_starting. When flow 1 resumes it must leave the microphone alone, because flow 3 now
        // needs it.
        if (self->m_flow != flow) {
            // Cancelled while starting: the microphone is nobody's now.
            if (started && !self->m_starting && self->m_state == State::idle)
                self->m_appState->sttManager()->cancelRecording();
            co_return;
        }
        self->m_starting = false;
        if (started) {
            // The state comes first, since getOrCreateWindow() hands it to the overlay. Escape is
            // taken only from here on, not while the model loads.
            self->setState(State::recording);
            self->armCancelKey(true);
            if (VoicePasteOverlay* window = self->getOrCreateWindow())
                window->show();
            co_return;
        }
        // Nothing records, so nothing would end this: a waiting command gets
        // its answer now.
        self->m_target.reset();
        self->setRecordingForCommand(false);
        // The completion runs last, with the controller idle and its fields cleared, so it may ask
        // for another recording straight away.
        if (auto completion = std::exchange(self->m_commandCompletion, nullptr))
            completion(std::nullopt);
    }(this, flow);
}

void VoicePasteController::stopAndTranscribe()
{
    // Set before the first wait, so that another press during it is ignored by toggle().
    setState(State::transcribing);
    if (m_window)
        m_window->updateContent(State::transcribing, std::nullopt);
    // Keeps the number the recording started with. Stopping doesn't raise m_flow, so one cancel()
    // covers everything from the start to the last message.
    [](QPointer<VoicePasteController> self, quint64 flow) -> QCoro::Task<> {
        // Ask this again after every co_await: the controller can be destroyed or cancelled during
        // any of them, and `self` may then be null.
        auto cancelled = [&] { return !self || self->m_flow != flow; };
        auto stopping = self->m_appState->sttManager()->stopRecordingAndTranscribe();
        const std::optional<TranscriptionResult> result = co_await stopping;
        if (cancelled())
            co_return;
        if (!isUsable(result)) {
            voiceLog.warning([] { return QStringLiteral("Voice paste finished without usable transcript"); });
            // The state stays transcribing: presses are ignored meanwhile.
            self->showMessage(noSpeechMessage());
            co_await QCoro::sleepFor(messageDuration);
            if (cancelled())
                co_return;
            self->finish();
            co_return;
        }

        // Stored before the paste is tried, so a paste that fails or is cancelled from here on
        // still leaves the transcript in the store.
        self->storeTranscript(result->text, result->duration, Transcript::voicePasteSource());
        self->setState(State::pasting);
        const std::optional<VoicePasteTarget> target = self->m_target;
        // This is only a request to the window manager, which acts on it in its own time, hence
        // the wait and the repeated checks below.
        if (target && target->window != 0 && !isInFront(*target))
            DesktopApplications::activateWindow(target->window);
        co_await QCoro::sleepFor(activationDelay);
        if (cancelled())
            co_return;
        // Only into the window the recording began in: anywhere else the
        // text could land in the wrong place (a terminal runs it).
        bool inFront = target && isInFront(*target);
        if (target && target->window != 0) {
            // Example: a window that comes to the front 450 ms after the request fails the check
            // at 300 ms, is looked at every 20 ms, and gets the paste at about 460 ms. After about
            // 1000 ms in all the clipboard is used instead.
            QElapsedTimer grace;
            grace.start();
            while (!inFront && grace.elapsed() < activationGrace.count()) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
                if (cancelled())
                    co_return;
                inFront = isInFront(*target);
            }
        }

        if (inFront) {
            auto inserting = self->m_paste.insertText(result->text);
            const PasteInsertionResult pasted = co_await inserting;
            if (cancelled())
                co_return;
            if (pasted.succeeded()) {
                voiceLog.notice([] { return QStringLiteral("Voice paste inserted transcript successfully"); });
                self->finish();
                co_return;
            }
            voiceLog.warning([&] { return QStringLiteral("Voice paste failed: %1").arg(pasted.error->description()); });
            // The application did not take the text (a read-only field, or
            // only a clipboard manager read it): it is not lost, it goes on
            // the clipboard as below.
        } else {
            voiceLog.notice([&] {
                return QStringLiteral("Voice paste target pid=%1 is not in front; the transcript stays on the clipboard")
                    .arg(pidText(target));
            });
        }

        {
            // After any paste that is still putting the user's clipboard back.
            auto turnTask = ClipboardTurn::acquire();
            // The turn is held until the closing brace, so it covers setText() but not the 1.5
            // seconds of the message, during which other pastes needn't wait.
            ClipboardTurn turn = co_await turnTask;
            if (cancelled())
                co_return;
            QGuiApplication::clipboard()->setText(result->text, QClipboard::Clipboard);
        }
        self->showMessage(copiedMessage());
        co_await QCoro::sleepFor(messageDuration);
        if (cancelled())
            co_return;
        self->finish();
    }(this, m_flow);
}

// Ends like stopAndTranscribe() but without a paste: the target's window is not activated and the
// clipboard is not touched.
void VoicePasteController::stopAndTranscribeForCommand()
{
    setState(State::transcribing);
    if (m_window)
        m_window->updateContent(State::transcribing, std::nullopt);
    // The completion stays with the controller until the result is in, so
    // that a cancel (or the controller's end) can still answer it.
    setRecordingForCommand(false);
    [](QPointer<VoicePasteController> self, quint64 flow) -> QCoro::Task<> {
        auto stopping = self->m_appState->sttManager()->stopRecordingAndTranscribe();
        const std::optional<TranscriptionResult> result = co_await stopping;
        if (!self || self->m_flow != flow)
            co_return;
        // Taken only after the flow check. If the flow was cancelled, cancel() has already
        // answered this completion, and the field may hold a newer request's.
        TranscriptCompletion completion = std::exchange(self->m_commandCompletion, nullptr);
        // Back to idle before the completion runs, because recordForCommand() refuses in any other
        // state and the completion may want to record again.
        self->finish();
        if (!isUsable(result)) {
            voiceLog.warning([] { return QStringLiteral("Command voice recording finished without usable transcript"); });
            if (completion)
                completion(std::nullopt);
            co_return;
        }
        self->storeTranscript(result->text, result->duration, Transcript::commandSource());
        voiceLog.notice([] { return QStringLiteral("Command voice recording produced transcript"); });
        if (completion)
            completion(result->text);
    }(this, m_flow);
}

void VoicePasteController::cancel()
{
    // A message on the pill still counts as a flow in progress, so Escape also dismisses it early.
    if (m_state == State::idle && !m_starting)
        return;
    voiceLog.notice([] { return QStringLiteral("Voice paste cancelled"); });
    // Raised before anything else, so that whatever resumes because of the calls below already
    // finds itself outdated.
    ++m_flow;
    m_starting = false;
    // Only a running recording is stopped here. A start still loading is stopped by beginCapture()
    // when it returns, and a transcription runs to its end with its result dropped.
    if (m_state == State::recording)
        m_appState->sttManager()->cancelRecording();
    m_paste.cancel();
    // Taken out before the signals below and answered at the very end, when the controller is idle
    // and can accept a new request.
    TranscriptCompletion completion = std::exchange(m_commandCompletion, nullptr);
    setRecordingForCommand(false);
    finish();
    if (completion)
        completion(std::nullopt);
}
