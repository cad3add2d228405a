/*
 * Runs speech to text from the microphone to the finished text and keeps the model status shown to
 * the user. beginRecording makes sure an engine is loaded and fills a shared sample buffer from
 * the recorder's thread; stopRecordingAndTranscribe takes the buffer, sends it through the engine
 * with a time limit and one possible reload, and tidies the text. Since much can change while a
 * coroutine waits, each checks afterwards that the manager still exists, and loads compare a
 * selection generation to discard stale results. An engine left idle is dropped after a delay and
 * loaded again by the next recording.
 */
#include "Features/SpeechToText/SpeechToTextManager.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Paths/KelmPaths.h"
#include "Features/SpeechToText/AudioConversion.h"
#include "Features/SpeechToText/SpeechClock.h"
#include "Features/SpeechToText/SpeechEngines.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>

static const FeatureLogger sttLog(QStringLiteral("STT"));

namespace {

// Shown under the downloading status even when the files are already on disk, as STTModelStatus
// has no kind of its own for loading.
const QString loadingText = QStringLiteral("Loading model...");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The shortest text that reads back as the same number.
template <typename T>
QString shortest(T value)
{
    // to_chars writes no terminating zero, so the length comes from the returned pointer. The type
    // matters: the float 0.1 gives "0.1", but widened to double first it would give
    // 0.10000000149011612.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, result.ptr - text);
}

// "Whisper Tiny", "Parakeet", "Qwen3 ASR": the model in progress texts.
QString progressName(const SpeechModelSelection& selection)
{
    switch (selection.model) {
    case SpeechToTextModel::whisper: return QStringLiteral("Whisper ") + displayName(selection.variant);
    case SpeechToTextModel::parakeetTdtV3: return QStringLiteral("Parakeet");
    case SpeechToTextModel::qwen3ASR: return QStringLiteral("Qwen3 ASR");
    }
    return {};
}

QString downloadStartText(const SpeechModelSelection& selection)
{
    switch (selection.model) {
    case SpeechToTextModel::whisper: return QStringLiteral("Downloading Whisper %1...").arg(displayName(selection.variant));
    case SpeechToTextModel::parakeetTdtV3: return QStringLiteral("Downloading Parakeet from HuggingFace...");
    case SpeechToTextModel::qwen3ASR: return QStringLiteral("Downloading Qwen3 ASR from HuggingFace...");
    }
    return {};
}

QString initializingText(SpeechToTextModel model)
{
    switch (model) {
    case SpeechToTextModel::whisper: return QStringLiteral("Initializing Whisper...");
    case SpeechToTextModel::parakeetTdtV3: return QStringLiteral("Initializing Parakeet...");
    case SpeechToTextModel::qwen3ASR: return QStringLiteral("Initializing Qwen3 ASR...");
    }
    return {};
}

} // namespace

const QString SpeechToTextManager::modelNotDownloadedText =
    QStringLiteral("No speech model is downloaded yet. Download one in Settings \u2192 General \u2192 Speech to Text "
                   "with \u201CDownload Model\u201D.");

QString STTModelStatus::description() const
{
    switch (kind) {
    case Kind::notDownloaded: return QStringLiteral("notDownloaded");
    case Kind::downloading: return QStringLiteral("downloading(%1)").arg(text);
    case Kind::ready: return QStringLiteral("ready");
    case Kind::error: return QStringLiteral("error(%1)").arg(text);
    }
    return {};
}

void SpeechToTextManager::SampleStorage::append(const std::vector<float>& chunk, double rate, double maxDuration)
{
    // Called on the recorder's thread while the manager clears or takes the samples on its own.
    const std::lock_guard guard(lock);
    sampleRate = rate;
    // The limit is counted in samples at the chunk's rate: 16000 Hz and 2 s give 32000. With 31900
    // held, a chunk of 512 adds only its first 100. A negative product gives a limit of 0.
    const auto limit = std::size_t(std::max(0.0, std::floor(rate * maxDuration)));
    if (samples.size() >= limit)
        return; // full: the recording goes on, keeping nothing more
    const std::size_t room = limit - samples.size();
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(std::min(room, chunk.size())));
}

SpeechToTextManager::Dependencies SpeechToTextManager::systemDependencies()
{
    // The clock stays unset here, and the constructor then supplies the system clock.
    Dependencies dependencies;
    dependencies.engines = std::make_unique<HelperSpeechBackend>(
        SpeechModelFiles(KelmPaths::dataDirectory(), SpeechModelCatalogue::builtIn()), SpeechHelperLocation::installed());
    return dependencies;
}

SpeechToTextManager::SpeechToTextManager(QObject* parent)
    : SpeechToTextManager(systemDependencies(), parent)
{
}

SpeechToTextManager::SpeechToTextManager(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_engines(std::move(dependencies.engines))
    , m_clock(dependencies.clock ? std::move(dependencies.clock) : makeSystemSpeechClock())
    , m_microphoneCapture(std::move(dependencies.audioInput))
    , m_sampleStorage(std::make_shared<SampleStorage>())
{
}

SpeechToTextManager::~SpeechToTextManager()
{
    // No chunk may reach a manager that is going.
    m_microphoneCapture.stop();
    m_microphoneCapture.onAudioChunk = nullptr;
}

qint64 SpeechToTextManager::runtimeProcessId() const
{
    return m_runtime ? m_runtime->processId() : 0;
}

void SpeechToTextManager::setSelectedInputDeviceUID(const std::optional<QString>& uid)
{
    if (m_selectedInputDeviceUID == uid)
        return;
    m_selectedInputDeviceUID = uid;
    emit selectedInputDeviceUIDChanged();
}

// Like the setters below, it signals only a real change, so callers can set a value repeatedly
// without waking listeners.
void SpeechToTextManager::setModelStatus(const STTModelStatus& status)
{
    if (m_modelStatus == status)
        return;
    m_modelStatus = status;
    emit modelStatusChanged();
}

void SpeechToTextManager::setRecording(bool recording)
{
    if (m_isRecording == recording)
        return;
    m_isRecording = recording;
    emit isRecordingChanged();
}

void SpeechToTextManager::setTranscribing(bool transcribing)
{
    if (m_isTranscribing == transcribing)
        return;
    m_isTranscribing = transcribing;
    emit isTranscribingChanged();
}

void SpeechToTextManager::setAudioLevel(float level)
{
    if (m_audioLevel == level)
        return;
    m_audioLevel = level;
    emit audioLevelChanged();
}

void SpeechToTextManager::configure(SpeechToTextModel selectedModel, WhisperModelVariant whisperVariant, bool autoload)
{
    // Two different questions. With Parakeet selected, a change of the Whisper variant from tiny
    // to base alters a stored field and is signalled, but the loaded engine is still the right one
    // and stays. Only `changed` drops the engine.
    const bool changed = selectedModel != m_selectedModel
                         || (selectedModel == SpeechToTextModel::whisper && whisperVariant != m_selectedWhisperVariant);
    const bool fieldsDiffer = selectedModel != m_selectedModel || whisperVariant != m_selectedWhisperVariant;
    m_selectedModel = selectedModel;
    m_selectedWhisperVariant = whisperVariant;
    if (fieldsDiffer)
        emit selectionChanged();
    if (changed) {
        // Makes every load or download still under way count as belonging to an earlier selection,
        // so its result is discarded when it arrives.
        ++m_selectionGeneration;
        cleanupRuntime();
    }
    cancelIdleRuntimeUnload();
    // Without autoload only the status is brought up to date; no engine is started.
    if (!autoload) {
        if (const std::optional<QString> why = m_engines->unavailableReason())
            setModelStatus(STTModelStatus::error(speechUnavailableText(*why)));
        else
            setModelStatus(m_engines->modelExists(selection()) ? STTModelStatus::ready() : STTModelStatus::notDownloaded());
        return;
    }
    sttLog.notice([&] { return QStringLiteral("[STT] loadModelIfReady triggered for %1").arg(rawValue(m_selectedModel)); });
    // The returned task is not awaited: a QCoro task starts at once and runs on after its handle
    // is gone. Its result shows in the model status.
    loadModelIfReady();
}

// Loads the selected model if its files are installed, and never downloads. Without a usable
// engine or the files, it drops any loaded engine and sets the status to say why.
QCoro::Task<> SpeechToTextManager::loadModelIfReady()
{
    QPointer<SpeechToTextManager> self(this);
    // Generation and selection are noted before the wait, because configure may change both while
    // the engine loads.
    const quint64 generation = m_selectionGeneration;
    const SpeechModelSelection wanted = selection();
    if (const std::optional<QString> why = m_engines->unavailableReason()) {
        cleanupRuntime();
        setModelStatus(STTModelStatus::error(speechUnavailableText(*why)));
        sttLog.error([&] { return QStringLiteral("[STT] loadModelIfReady failed: %1").arg(m_modelStatus.text); });
        co_return;
    }
    if (!m_engines->modelExists(wanted)) {
        cleanupRuntime();
        setModelStatus(STTModelStatus::notDownloaded());
        co_return;
    }
    setModelStatus(STTModelStatus::downloading(loadingText));
    auto loading = loadRuntime(wanted);
    const SpeechRuntimeOutcome outcome = co_await loading;
    if (self)
        takeLoadOutcome(outcome, wanted, generation, QStringLiteral("loadModelIfReady"));
}

QCoro::Task<SpeechRuntimeOutcome> SpeechToTextManager::loadRuntime(SpeechModelSelection wanted)
{
    // Reuses the engine only if it still works and was loaded for this very selection. Otherwise a
    // new one is made, which the caller has to install through applyRuntime.
    if (m_runtime && m_runtime->isUsable() && m_loadedSelection && *m_loadedSelection == wanted)
        co_return SpeechRuntimeOutcome{m_runtime, {}};
    auto making = m_engines->makeRuntime(wanted);
    co_return co_await making;
}

void SpeechToTextManager::applyRuntime(std::shared_ptr<SpeechRuntime> runtime, const SpeechModelSelection& loaded)
{
    cancelIdleRuntimeUnload();
    // Two loads of one model overlapped: the engine already installed stays
    // and the later one goes, rather than two engines for one model.
    if (m_runtime && runtime != m_runtime && m_runtime->isUsable() && m_loadedSelection && *m_loadedSelection == loaded)
        return;
    // Getting back the engine already installed is normal, since loadRuntime may return it;
    // cleaning up then would needlessly release and reinstall it.
    if (runtime != m_runtime)
        cleanupRuntime();
    m_runtime = std::move(runtime);
    m_loadedSelection = loaded;
}

void SpeechToTextManager::cleanupRuntime()
{
    // A transcription that is using the engine holds it until it ends; the
    // helper process goes with the last holder.
    m_runtime.reset();
    m_loadedSelection.reset();
}

// Gives true when the microphone is running at the end, even if another call started it. Refusals
// for lack of an engine, of the model files or of a working microphone also emit recordingRefused
// with a text; being busy with a transcription or overtaken by a new selection gives a plain
// false.
QCoro::Task<bool> SpeechToTextManager::beginRecording()
{
    QPointer<SpeechToTextManager> self(this);
    if (m_isRecording)
        co_return true;
    if (m_isTranscribing)
        co_return false;
    cancelIdleRuntimeUnload();
    if (m_runtime && !m_runtime->isUsable())
        cleanupRuntime(); // the helper went away while idle
    if (!m_runtime) {
        const quint64 generation = m_selectionGeneration;
        const SpeechModelSelection wanted = selection();
        if (const std::optional<QString> why = m_engines->unavailableReason()) {
            setModelStatus(STTModelStatus::error(speechUnavailableText(*why)));
            sttLog.error([&] { return QStringLiteral("[STT] beginRecording failed to load runtime: %1").arg(m_modelStatus.text); });
            emit recordingRefused(m_modelStatus.text);
            co_return false;
        }
        if (!m_engines->modelExists(wanted)) {
            setModelStatus(STTModelStatus::notDownloaded());
            sttLog.notice([&] { return QStringLiteral("[STT] beginRecording: model %1 is not downloaded").arg(wanted.key()); });
            emit recordingRefused(modelNotDownloadedText);
            co_return false;
        }
        setModelStatus(STTModelStatus::downloading(loadingText));
        auto loading = loadRuntime(wanted);
    const SpeechRuntimeOutcome outcome = co_await loading;
        if (!self)
            co_return false;
        // The user has chosen another model during the load. The status is left alone, because it
        // now describes the new selection.
        if (generation != m_selectionGeneration) {
            sttLog.notice([] { return QStringLiteral("[STT] Discarding a model load for an earlier selection"); });
            co_return false;
        }
        if (!outcome.runtime) {
            setModelStatus(STTModelStatus::error(outcome.error));
            sttLog.error([&] { return QStringLiteral("[STT] beginRecording failed to load runtime: %1").arg(outcome.error); });
            emit recordingRefused(outcome.error);
            co_return false;
        }
        applyRuntime(outcome.runtime, wanted);
        setModelStatus(STTModelStatus::ready());
        // Another start may have opened the microphone meanwhile.
        if (m_isRecording)
            co_return true;
        if (m_isTranscribing)
            co_return false;
    }

    {
        // A late chunk from the recorder's thread could otherwise meet the vector while it is
        // being cleared.
        const std::lock_guard guard(m_sampleStorage->lock);
        m_sampleStorage->samples.clear();
        // Reserved for each recording, since stopRecordingAndTranscribe swaps the vector away
        // together with its memory. Room for 2,880,000 floats (11.52 MB) keeps append from
        // reallocating up to that size while it holds the lock.
        m_sampleStorage->samples.reserve(2'880'000);
        m_sampleStorage->sampleRate = 16000;
    }
    setAudioLevel(0);
    m_microphoneCapture.stop();
    // Marks the level reports of this recording, so that one still queued from an earlier
    // recording can't move the meter.
    const quint64 serial = ++m_recordingSerial;
    // Set before the start so that the first chunk already has a receiver. The buffer is captured
    // as a shared pointer and stays valid for a chunk even if the manager goes.
    m_microphoneCapture.onAudioChunk = [storage = m_sampleStorage, self, serial](const CapturedAudioChunk& chunk) {
        // On the recorder's thread: keep the samples, pass the level on.
        storage->append(chunk.monoSamples, chunk.sampleRate, maxRecordingSeconds);
        const float level = AudioConversion::level(chunk.monoSamples);
        // Queued, so the level is set on the manager's thread. By then the recording may be over,
        // hence the tests inside.
        QMetaObject::invokeMethod(self.data(), [self, serial, level] {
            if (self && self->m_isRecording && self->m_recordingSerial == serial)
                self->setAudioLevel(level);
        }, Qt::QueuedConnection);
    };
    const std::optional<MicrophoneCaptureError> failure = m_microphoneCapture.start(m_selectedInputDeviceUID);
    if (!failure) {
        setRecording(true);
        sttLog.notice([&] {
            return QStringLiteral("[STT] Recording started microphoneSource=%1")
                .arg(m_selectedInputDeviceUID ? QStringLiteral("custom") : QStringLiteral("default"));
        });
        co_return true;
    }
    // Undoes the preparations after a failed start. The loaded engine is kept for the next
    // attempt.
    m_microphoneCapture.stop();
    {
        const std::lock_guard guard(m_sampleStorage->lock);
        m_sampleStorage->samples.clear();
        m_sampleStorage->sampleRate = 16000;
    }
    setAudioLevel(0);
    const QString why = description(*failure);
    setModelStatus(STTModelStatus::error(QStringLiteral("Failed to start recording: %1").arg(why)));
    sttLog.error([&] { return QStringLiteral("[STT] Failed to start recording: %1").arg(why); });
    emit recordingRefused(m_modelStatus.text);
    co_return false;
}

// Ends the recording and gives its text with its length in seconds. Nothing is returned when no
// recording was running, no samples or engine are there, the engine failed or ran out of time, or
// the text is blank; the log tells these apart.
QCoro::Task<std::optional<TranscriptionResult>> SpeechToTextManager::stopRecordingAndTranscribe()
{
    QPointer<SpeechToTextManager> self(this);
    if (!m_isRecording)
        co_return std::nullopt;
    m_microphoneCapture.stop();
    setRecording(false);
    setAudioLevel(0);

    std::vector<float> samples;
    double sampleRate = 16000;
    {
        const std::lock_guard guard(m_sampleStorage->lock);
        // The swap takes the whole recording without copying, so the lock is held only for a
        // moment, and leaves the buffer empty for the next one.
        samples.swap(m_sampleStorage->samples);
        sampleRate = m_sampleStorage->sampleRate;
        m_sampleStorage->sampleRate = 16000;
    }
    // A reference of its own: configure or removeModel may drop m_runtime during the
    // transcription, and the engine has to outlive that.
    const std::shared_ptr<SpeechRuntime> runtime = m_runtime;
    if (samples.empty() || !runtime) {
        sttLog.notice([&] {
            return QStringLiteral("[STT] No samples recorded (%1) or no runtime (%2)")
                .arg(samples.size())
                .arg(boolText(runtime != nullptr));
        });
        scheduleIdleRuntimeUnload();
        co_return std::nullopt;
    }
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    // Uses the recorder's rate, before any resampling: 144000 samples at 48000 Hz are 3 s.
    const double duration = double(samples.size()) / sampleRate;
    sttLog.notice([&] {
        return QStringLiteral("[STT] Transcribing %1 samples (%2s), peak amplitude: %3")
            .arg(samples.size())
            .arg(shortest(duration), shortest(peak));
    });

    setTranscribing(true);
    // The serial tells which transcription owns the busy flag, while the counter below tells
    // whether any engine may still be reading model files. If removeModel raises the serial from 1
    // to 2 and a new transcription takes 3, the end of the first one finds 1 against 3 and leaves
    // the flag set.
    const quint64 transcription = ++m_transcriptionSerial;
    ++m_runningTranscriptions;
    auto transcribing = transcribeWithRecovery(std::move(samples), sampleRate, runtime);
    const SpeechEngineOutcome outcome = co_await transcribing;
    if (!self)
        co_return std::nullopt;
    --m_runningTranscriptions;
    // A removal since (and a transcription begun after it) own the flag now.
    if (transcription == m_transcriptionSerial)
        setTranscribing(false);
    // The last running transcription carries out a removal that had to wait. The exchange empties
    // the note first, so the folder is deleted once.
    if (!m_pendingRemoval.isEmpty() && m_runningTranscriptions == 0)
        removeFolderNowOrAfterTranscription(std::exchange(m_pendingRemoval, QString()));
    // An engine that went away (killed, crashed, timed out) is not kept.
    if (m_runtime && !m_runtime->isUsable())
        cleanupRuntime();
    if (!outcome.text) {
        sttLog.notice([&] { return QStringLiteral("[STT] Transcription error or timeout: %1").arg(outcome.error); });
        // The idle delay starts again after a failure too, or an engine that is still usable would
        // stay in memory.
        scheduleIdleRuntimeUnload();
        co_return std::nullopt;
    }
    const std::optional<QString> text = normalizeTranscript(*outcome.text);
    if (!text) {
        sttLog.notice([] { return QStringLiteral("[STT] Ignoring blank transcript response"); });
        scheduleIdleRuntimeUnload();
        co_return std::nullopt;
    }
    sttLog.notice([&] { return QStringLiteral("[STT] Transcript ready %1").arg(LogRedaction::transcriptSummary(*text)); });
    scheduleIdleRuntimeUnload();
    co_return TranscriptionResult{*text, duration};
}

// Drops the recording without transcribing it. The engine stays loaded until the idle delay has
// passed, so a quick new attempt needs no load.
void SpeechToTextManager::cancelRecording()
{
    if (!m_isRecording)
        return;
    m_microphoneCapture.stop();
    setRecording(false);
    setAudioLevel(0);
    {
        const std::lock_guard guard(m_sampleStorage->lock);
        m_sampleStorage->samples.clear();
        m_sampleStorage->sampleRate = 16000;
    }
    sttLog.notice([] { return QStringLiteral("[STT] Recording cancelled"); });
    scheduleIdleRuntimeUnload();
}

QCoro::Task<SpeechEngineOutcome> SpeechToTextManager::transcribeWithRecovery(std::vector<float> samples,
                                                                             double sampleRate,
                                                                             std::shared_ptr<SpeechRuntime> runtime)
{
    QPointer<SpeechToTextManager> self(this);
    // Tasks are made in statements of their own: g++ 12 mishandles
    // temporaries inside a co_await expression.
    auto firstTry = transcribeWithTimeout(samples, sampleRate, runtime);
    SpeechEngineOutcome first = co_await firstTry;
    if (!self || first.text)
        co_return first;
    // Only an engine that was not initialized is worth a reload. The text test ignores case but
    // not spaces: "Engine notInitialized" matches, "not initialized" does not.
    if (!first.notInitialized && !first.error.toLower().contains(QStringLiteral("notinitialized")))
        co_return first;
    sttLog.warning([] {
        return QStringLiteral("[STT] Runtime was not initialized during transcription; reloading model and retrying once");
    });
    const quint64 generation = m_selectionGeneration;
    const SpeechModelSelection wanted = selection();
    // Needed before the load: loadRuntime would otherwise hand back the same engine if it still
    // calls itself usable.
    cleanupRuntime();
    auto reloading = loadRuntime(wanted);
    const SpeechRuntimeOutcome reloaded = co_await reloading;
    if (!self)
        co_return SpeechEngineOutcome{std::nullopt, QStringLiteral("cancelled")};
    if (!reloaded.runtime)
        co_return SpeechEngineOutcome{std::nullopt, reloaded.error};
    // After a change of selection the reloaded engine still serves this one recording, but it is
    // not installed and goes with its last holder.
    if (generation == m_selectionGeneration) {
        applyRuntime(reloaded.runtime, wanted);
        setModelStatus(STTModelStatus::ready());
    }
    auto secondTry = transcribeWithTimeout(std::move(samples), sampleRate, reloaded.runtime);
    co_return co_await secondTry;
}

QCoro::Task<SpeechEngineOutcome> SpeechToTextManager::transcribeWithTimeout(std::vector<float> samples,
                                                                            double sampleRate,
                                                                            std::shared_ptr<SpeechRuntime> runtime)
{
    QPointer<SpeechToTextManager> self(this);
    // Done before splitting, because the pieces are positions in the resampled audio and the
    // window is counted in the engine's samples.
    if (!AudioConversion::isEngineRate(sampleRate))
        samples = AudioConversion::resample(samples, sampleRate, AudioConversion::engineSampleRate);
    // Audio longer than the engine's window goes in pieces cut at quiet
    // frames, so nothing after the window is lost.
    const std::vector<AudioConversion::Piece> pieces = AudioConversion::splitAtQuietFrames(samples, runtime->windowSamples());
    // One limit for the whole recording, however many pieces it takes. Past
    // it the engine is stopped (its helper killed), which ends the call
    // under way at once.
    auto timedOut = std::make_shared<bool>(false);
    std::unique_ptr<SpeechTimer> limit = m_clock->start(transcriptionTimeLimit, [timedOut, runtime] {
        *timedOut = true;
        runtime->cancel();
    });
    QStringList texts;
    for (const AudioConversion::Piece& piece : pieces) {
        // Copies the samples from begin up to but not including end, so a piece from 0 to 16000
        // holds 16000 samples.
        std::vector<float> part(samples.begin() + std::ptrdiff_t(piece.begin), samples.begin() + std::ptrdiff_t(piece.end));
        auto transcribing = runtime->transcribe(std::move(part));
        const SpeechEngineOutcome outcome = co_await transcribing;
        // Tested before the outcome, since the cancelled engine returns an error of its own that
        // would hide the real reason. A text that arrives after the limit struck is dropped as
        // well.
        if (*timedOut)
            co_return SpeechEngineOutcome{std::nullopt,
                                          QStringLiteral("The transcription took longer than %1 seconds and was cancelled.")
                                              .arg(transcriptionTimeLimit.count())};
        if (!self)
            co_return SpeechEngineOutcome{std::nullopt, QStringLiteral("cancelled")};
        // One failed piece fails the whole recording; the texts of earlier pieces are not
        // returned.
        if (!outcome.text)
            co_return outcome;
        const QString text = outcome.text->trimmed();
        if (!text.isEmpty())
            texts << text;
    }
    // Pieces without speech leave no gap: "Hello", "" and "world" give "Hello world". If all are
    // empty the result is an empty text and not an error, and normalizeTranscript then treats it
    // as blank.
    co_return SpeechEngineOutcome{texts.join(QLatin1Char(' ')), {}};
}

// Turns each run of whitespace, line breaks included, into one space and trims the ends. Gives
// nothing for a text that is empty after that or is only the blank-audio marker.
std::optional<QString> SpeechToTextManager::normalizeTranscript(const QString& text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QString collapsed = text;
    collapsed.replace(whitespace, QStringLiteral(" "));
    collapsed = collapsed.trimmed();
    if (collapsed.isEmpty())
        return std::nullopt;
    // Compared without spaces and in capitals, so "[ blank_audio ]" counts as blank. The marker
    // must be the whole text: "hello [BLANK_AUDIO]" is returned unchanged.
    const QString marker = QString(collapsed).remove(QLatin1Char(' ')).toUpper();
    if (marker == QStringLiteral("[BLANK_AUDIO]") || marker == QStringLiteral("BLANK_AUDIO"))
        return std::nullopt;
    return collapsed;
}

void SpeechToTextManager::scheduleIdleRuntimeUnload()
{
    // The delay counts from the latest use, so an earlier timer must not fire any more.
    cancelIdleRuntimeUnload();
    m_idleUnloadTimer = m_clock->start(idleUnloadDelay, [self = QPointer<SpeechToTextManager>(this)] {
        // Checked again when the timer fires, because the engine may be in use by then. The model
        // status stays as it is: the files are still installed, and beginRecording loads the
        // engine when it is needed.
        if (!self || self->m_isRecording || self->m_isTranscribing)
            return;
        self->cleanupRuntime();
        self->setAudioLevel(0);
        sttLog.notice([] { return QStringLiteral("[STT] Runtime unloaded from memory after idle delay"); });
    });
}

void SpeechToTextManager::cancelIdleRuntimeUnload()
{
    m_idleUnloadTimer.reset();
}

// Downloads the selected model, loads it and installs the engine through takeLoadOutcome. The
// status follows each step, ending in ready or in an error with its reason.
QCoro::Task<> SpeechToTextManager::downloadModel()
{
    QPointer<SpeechToTextManager> self(this);
    const SpeechModelSelection wanted = selection();
    const quint64 generation = m_selectionGeneration;
    sttLog.notice([&] { return QStringLiteral("[STT] downloadModel started for %1").arg(rawValue(wanted.model)); });
    if (const std::optional<QString> why = m_engines->unavailableReason()) {
        setModelStatus(STTModelStatus::error(speechUnavailableText(*why)));
        sttLog.error([&] { return QStringLiteral("[STT] downloadModel failed: %1").arg(m_modelStatus.text); });
        co_return;
    }
    // A removal waiting for a transcription must not take the new files.
    if (m_pendingRemoval == m_engines->modelDirectory(wanted))
        m_pendingRemoval.clear();
    setModelStatus(STTModelStatus::downloading(QStringLiteral("Downloading model...")));
    auto downloading = downloadAndLoadRuntime(wanted, generation);
    const SpeechRuntimeOutcome outcome = co_await downloading;
    if (self)
        takeLoadOutcome(outcome, wanted, generation, QStringLiteral("downloadModel"));
}

// The common end of loadModelIfReady and downloadModel: installs the engine and reports ready, or
// shows the error. `step` only names the caller in the log.
void SpeechToTextManager::takeLoadOutcome(const SpeechRuntimeOutcome& outcome, const SpeechModelSelection& wanted,
                                          quint64 generation, const QString& step)
{
    // Tested before the error, so a failed load for an earlier selection can't overwrite the
    // status of the present one.
    if (generation != m_selectionGeneration) {
        sttLog.notice([] { return QStringLiteral("[STT] Discarding a model load for an earlier selection"); });
        return;
    }
    if (!outcome.runtime) {
        setModelStatus(STTModelStatus::error(outcome.error));
        sttLog.error([&] { return QStringLiteral("[STT] %1 failed: %2").arg(step, outcome.error); });
        return;
    }
    applyRuntime(outcome.runtime, wanted);
    setModelStatus(STTModelStatus::ready());
    sttLog.notice([&] { return QStringLiteral("[STT] %1 completed successfully").arg(step); });
}

QCoro::Task<SpeechRuntimeOutcome> SpeechToTextManager::downloadAndLoadRuntime(SpeechModelSelection wanted,
                                                                              quint64 generation)
{
    QPointer<SpeechToTextManager> self(this);
    cancelIdleRuntimeUnload();
    setModelStatus(STTModelStatus::downloading(downloadStartText(wanted)));
    const QString name = progressName(wanted);
    auto downloading = m_engines->downloadModelFiles(
        wanted, [self, generation, name](double fraction) {
            // Reports of a download for an earlier selection show nowhere.
            if (!self || self->m_selectionGeneration != generation)
                return;
            // The fraction is cut and not rounded, so 0.507 shows as 50% and 100% appears only at
            // the very end.
            const int percent = int(fraction * 100);
            self->setModelStatus(STTModelStatus::downloading(QStringLiteral("Downloading %1 %2%").arg(name).arg(percent)));
        });
    const std::optional<QString> failed = co_await downloading;
    if (!self)
        co_return SpeechRuntimeOutcome{nullptr, QStringLiteral("cancelled")};
    // A failure comes back as the outcome's error; setting the status is left to takeLoadOutcome,
    // which knows whether the selection still holds.
    if (failed)
        co_return SpeechRuntimeOutcome{nullptr, *failed};
    // For an earlier selection the text is held back, but the load still runs and takeLoadOutcome
    // discards its engine.
    if (generation == m_selectionGeneration)
        setModelStatus(STTModelStatus::downloading(initializingText(wanted.model)));
    auto loading = loadRuntime(wanted);
    co_return co_await loading;
}

// Stops any recording, lets go of the engine and deletes the selected model's files. The engine is
// released first, so that without a running transcription the manager no longer holds it when the
// folder goes.
void SpeechToTextManager::removeModel()
{
    sttLog.notice([] { return QStringLiteral("[STT] removeModel invoked"); });
    cancelIdleRuntimeUnload();
    m_microphoneCapture.stop();
    setRecording(false);
    // A transcription under way finishes on its own engine; the manager is
    // no longer busy with it.
    ++m_transcriptionSerial;
    setTranscribing(false);
    setAudioLevel(0);
    cleanupRuntime();
    removeFolderNowOrAfterTranscription(m_engines->modelDirectory(selection()));
    setModelStatus(STTModelStatus::notDownloaded());
}

void SpeechToTextManager::removeFolderNowOrAfterTranscription(const QString& folder)
{
    // The engine of a running transcription may still read its files.
    if (m_runningTranscriptions > 0) {
        // stopRecordingAndTranscribe picks this up when the count of running transcriptions is
        // back at 0; downloadModel clears it if the same folder is to be filled again.
        m_pendingRemoval = folder;
        return;
    }
    QDir(folder).removeRecursively(); // a failure leaves files that fail the presence test or load
}

std::optional<QString> SpeechToTextManager::modelSizeOnDisk() const
{
    const QString folder = m_engines->modelDirectory(selection());
    if (!QFileInfo::exists(folder))
        return std::nullopt;
    const std::optional<quint64> size = allocatedSizeOfDirectory(folder);
    // Asking for the directory creates Whisper's folder, so an empty one is common for a model
    // that isn't there. It counts 0 bytes and is reported as no size.
    if (!size || *size == 0)
        return std::nullopt;
    // SI units count in thousands: 1,500,000 bytes show as 1.5 MB, with the decimal sign of the
    // user's locale.
    return QLocale().formattedDataSize(qint64(*size), 1, QLocale::DataSizeSIFormat);
}
