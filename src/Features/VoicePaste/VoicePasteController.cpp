#include "Features/VoicePaste/VoicePasteController.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/TextInsertion/PasteInsertion.h"
#include "platform/x11/DesktopApplications.h"

#include <QCoreApplication>
#include <QPointer>

#include <QCoro/QCoroTask>

static const FeatureLogger voiceLog(QStringLiteral("VoicePaste"));

namespace {

bool isOtherProcess(qint64 pid)
{
    return pid > 0 && pid != QCoreApplication::applicationPid();
}

QString pidText(const std::optional<qint32>& pid)
{
    return pid ? QString::number(*pid) : QStringLiteral("nil");
}

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

} // namespace

VoicePasteController::VoicePasteController(AppState* appState, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
{
    voiceLog.notice([] { return QStringLiteral("VoicePasteController initialized"); });
}

VoicePasteController::~VoicePasteController() = default;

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

std::optional<qint32> VoicePasteController::resolveSourceAppPID(bool preferAppStateSnapshot) const
{
    const std::optional<qint32> snapshot = m_appState->sourceAppPID();
    if (preferAppStateSnapshot && snapshot && isOtherProcess(*snapshot))
        return snapshot;
    if (const auto front = DesktopApplications::frontmost(); front && !front->isSelf && isOtherProcess(front->pid))
        return qint32(front->pid);
    if (snapshot && isOtherProcess(*snapshot))
        return snapshot;
    for (const DesktopApplication& app : DesktopApplications::running())
        if (!app.isSelf && isOtherProcess(app.pid))
            return qint32(app.pid);
    return std::nullopt;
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
        if (m_appState->sttManager()->isRecording())
            return;
        m_sourceAppPID = resolveSourceAppPID(false);
        voiceLog.notice([&] { return QStringLiteral("Started voice paste recording for pid=%1").arg(pidText(m_sourceAppPID)); });
        startRecording();
        return;
    }
}

void VoicePasteController::startRecording()
{
    [](QPointer<VoicePasteController> self) -> QCoro::Task<> {
        auto begin = self->m_appState->sttManager()->beginRecording();
        const bool started = co_await begin;
        if (!self)
            co_return;
        if (started)
            self->setState(State::recording);
        else
            self->m_sourceAppPID.reset();
    }(this);
}

void VoicePasteController::recordForCommand(TranscriptCompletion completion)
{
    if (m_appState->sttManager()->isRecording()) {
        voiceLog.warning([] { return QStringLiteral("recordForCommand requested while STT is already recording"); });
        if (completion)
            completion(std::nullopt);
        return;
    }
    // A command still waiting for a start gets its answer now (nothing):
    // one recording serves the newest request, and no completion is left
    // waiting.
    if (auto previous = std::exchange(m_pendingCompletion, nullptr)) {
        voiceLog.warning([] { return QStringLiteral("recordForCommand replaced a request whose recording had not started"); });
        previous(std::nullopt);
    }
    setRecordingForCommand(true);
    m_pendingCompletion = std::move(completion);
    m_sourceAppPID = resolveSourceAppPID(true);
    voiceLog.notice([&] { return QStringLiteral("Started command voice recording for pid=%1").arg(pidText(m_sourceAppPID)); });
    [](QPointer<VoicePasteController> self) -> QCoro::Task<> {
        auto begin = self->m_appState->sttManager()->beginRecording();
        const bool started = co_await begin;
        if (!self)
            co_return;
        if (started) {
            self->setState(State::recording);
            co_return;
        }
        // Nothing is recording, so nothing would ever end this: give the
        // command its answer now.
        self->setRecordingForCommand(false);
        self->m_sourceAppPID.reset();
        if (auto completion = std::exchange(self->m_pendingCompletion, nullptr))
            completion(std::nullopt);
    }(this);
}

void VoicePasteController::stopAndTranscribe()
{
    setState(State::transcribing);
    [](QPointer<VoicePasteController> self) -> QCoro::Task<> {
        auto stopping = self->m_appState->sttManager()->stopRecordingAndTranscribe();
        const std::optional<TranscriptionResult> result = co_await stopping;
        if (!self)
            co_return;
        const std::optional<qint32> target = std::exchange(self->m_sourceAppPID, std::nullopt);
        if (!result || isBlank(result->text)) {
            voiceLog.warning([] { return QStringLiteral("Voice paste finished without usable transcript"); });
            self->setState(State::idle);
            co_return;
        }
        if (ModelStore* store = self->m_appState->modelContainer())
            store->save(Transcript(result->text, result->duration, Transcript::voicePasteSource()));
        self->setState(State::pasting);
        if (target)
            DesktopApplications::activateApplication(*target);
        PasteInsertion paste;
        auto inserting = paste.insertText(result->text);
        const PasteInsertionResult pasted = co_await inserting;
        if (!self)
            co_return;
        if (pasted.succeeded())
            voiceLog.notice([] { return QStringLiteral("Voice paste inserted transcript successfully"); });
        else
            voiceLog.error([&] { return QStringLiteral("Voice paste failed: %1").arg(pasted.error->description()); });
        self->setState(State::idle);
    }(this);
}

void VoicePasteController::stopAndTranscribeForCommand()
{
    setState(State::transcribing);
    TranscriptCompletion completion = std::exchange(m_pendingCompletion, nullptr);
    setRecordingForCommand(false);
    [](QPointer<VoicePasteController> self, TranscriptCompletion completion) -> QCoro::Task<> {
        auto stopping = self->m_appState->sttManager()->stopRecordingAndTranscribe();
        const std::optional<TranscriptionResult> result = co_await stopping;
        if (!self)
            co_return;
        self->m_sourceAppPID.reset();
        self->setState(State::idle);
        if (!result || isBlank(result->text)) {
            voiceLog.warning([] { return QStringLiteral("Command voice recording finished without usable transcript"); });
            if (completion)
                completion(std::nullopt);
            co_return;
        }
        if (ModelStore* store = self->m_appState->modelContainer())
            store->save(Transcript(result->text, result->duration, Transcript::commandSource()));
        voiceLog.notice([] { return QStringLiteral("Command voice recording produced transcript"); });
        if (completion)
            completion(result->text);
    }(this, std::move(completion));
}
