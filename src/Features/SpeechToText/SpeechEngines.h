#pragma once

#include "Features/SpeechToText/SpeechModelFiles.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What the speech manager asks of the speech engines: model files on disk,
// a loaded engine for a model, and a recognition of 16 kHz samples. The
// real engines run in the kelm-speech helper process; tests plug in others.

// The result of one engine call: the text, or the error's description.
struct SpeechEngineOutcome {
    std::optional<QString> text;
    QString error;
    // The engine had no model loaded: worth one reload and retry.
    bool notInitialized = false;
};

// One loaded engine.
class SpeechRuntime {
public:
    virtual ~SpeechRuntime() = default;
    // Recognises one piece of at most windowSamples() samples, 16 kHz mono.
    virtual QCoro::Task<SpeechEngineOutcome> transcribe(std::vector<float> samples) = 0;
    // Ends a running transcribe() at once with an error; the runtime is then
    // no longer usable.
    virtual void cancel() = 0;
    // False once the engine has gone (cancelled, or it stopped by itself).
    virtual bool isUsable() const = 0;
    // The longest piece of audio one call takes.
    virtual std::size_t windowSamples() const = 0;
    // The engine's process, where it has one of its own (0 otherwise).
    virtual qint64 processId() const { return 0; }
};

struct SpeechRuntimeOutcome {
    std::shared_ptr<SpeechRuntime> runtime;
    QString error; // when there is no runtime
};

class SpeechEngineBackend {
public:
    virtual ~SpeechEngineBackend() = default;
    // Why no engine can run on this system (a missing library or helper),
    // or nothing.
    virtual std::optional<QString> unavailableReason() const = 0;
    virtual QString modelDirectory(const SpeechModelSelection& selection) const = 0;
    virtual bool modelExists(const SpeechModelSelection& selection) const = 0;
    // Starts an engine and loads the model into it.
    virtual QCoro::Task<SpeechRuntimeOutcome> makeRuntime(SpeechModelSelection selection) = 0;
    // Downloads and installs the model's files; the error's description, or
    // nothing. `progress` gets the completed fraction.
    virtual QCoro::Task<std::optional<QString>> downloadModelFiles(SpeechModelSelection selection,
                                                                   std::function<void(double)> progress)
        = 0;
};

// How to start a speech helper.
struct SpeechHelperLocation {
    QString program;
    QStringList arguments;
    // A file the helper can't work without (the sherpa-onnx library); empty
    // when there is none to check.
    QString requiredLibrary;

    // kelm-speech beside the running program, or in ../libexec/kelm.
    static SpeechHelperLocation installed();
};

class QNetworkAccessManager;

// The engines of a speech helper process: one helper per loaded model, so
// that unloading ends the process and gives its memory back, and an engine
// fault ends the helper, never Kelm.
class HelperSpeechBackend : public SpeechEngineBackend {
public:
    HelperSpeechBackend(SpeechModelFiles files, SpeechHelperLocation location);
    ~HelperSpeechBackend() override;

    const SpeechModelFiles& files() const { return m_files; }

    std::optional<QString> unavailableReason() const override;
    QString modelDirectory(const SpeechModelSelection& selection) const override;
    bool modelExists(const SpeechModelSelection& selection) const override;
    QCoro::Task<SpeechRuntimeOutcome> makeRuntime(SpeechModelSelection selection) override;
    QCoro::Task<std::optional<QString>> downloadModelFiles(SpeechModelSelection selection,
                                                           std::function<void(double)> progress) override;

private:
    SpeechModelFiles m_files;
    SpeechHelperLocation m_location;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

// The first words of every "not available" status.
QString speechUnavailableText(const QString& reason);

// What the user is told when the speech engine could not load the model's
// files (they are there, but broken).
QString damagedSpeechModelText();
