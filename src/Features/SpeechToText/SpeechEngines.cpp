/*
 * Runs speech engines in helper processes and fetches their model files. makeRuntime checks the
 * installation and the files, starts a helper, loads the model into it and wraps it in a
 * HelperRuntime, whose transcribe calls then go to that process. The order is fixed: the helper
 * must answer the start before it is asked to load, and a runtime exists only after a successful
 * load. Failures come back as texts in the outcome, with engine details kept to the log.
 */
#include "Features/SpeechToText/SpeechEngines.h"

#include "Core/Logging/FeatureLogger.h"
#include "Core/Text/ControlCharacters.h"
#include "Features/SpeechToText/SpeechHelperProcess.h"
#include "Features/SpeechToText/SpeechModelInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>

static const FeatureLogger sttLog(QStringLiteral("STT"));

// The reason is a fragment without a capital or full stop, such as those unavailableReason()
// returns, because it is set into the middle of this sentence.
QString speechUnavailableText(const QString& reason)
{
    return QStringLiteral("Speech-to-text is not available: %1.").arg(reason);
}

QString damagedSpeechModelText()
{
    return QStringLiteral("The speech model could not be loaded; it may be damaged. Download it again in Settings "
                          "\u2192 General \u2192 Speech to Text.");
}

namespace {

// A model loaded in its own helper process.
class HelperRuntime : public SpeechRuntime {
public:
    HelperRuntime(std::shared_ptr<SpeechHelperProcess> helper, std::size_t window)
        : m_helper(std::move(helper))
        , m_window(window)
    {
    }

    // Takes the samples by value, since a coroutine's reference parameter could dangle once it
    // suspends. The result is either a text or an error, never both.
    QCoro::Task<SpeechEngineOutcome> transcribe(std::vector<float> samples) override
    {
        const std::shared_ptr<SpeechHelperProcess> helper = m_helper; // alive until the answer
        // Tasks are made in statements of their own: g++ 12 mishandles
        // temporaries inside a co_await expression.
        auto transcribing = helper->transcribe(std::move(samples));
        const SpeechHelperProcess::Reply reply = co_await transcribing;
        // A helper that ended is reported without notInitialized, even though its model is gone
        // too; that flag is kept for a live helper which answers that it has no model.
        if (reply.ended)
            co_return SpeechEngineOutcome{std::nullopt, reply.error, false};
        if (!reply.ok)
            co_return SpeechEngineOutcome{std::nullopt, reply.error,
                                          SpeechWire::field(reply.fields, "not_initialized") == "1"};
        co_return SpeechEngineOutcome{QString::fromStdString(SpeechWire::field(reply.fields, "text")), {}, false};
    }

    // There is no gentler way to interrupt a recognition here: the process is killed, and the
    // model loaded in it is lost. A new runtime is needed afterwards.
    void cancel() override { m_helper->kill(); }
    bool isUsable() const override { return m_helper->isRunning(); }
    std::size_t windowSamples() const override { return m_window; }
    qint64 processId() const override { return m_helper->processId(); }

private:
    std::shared_ptr<SpeechHelperProcess> m_helper;
    std::size_t m_window;
};

} // namespace

// The first executable candidate wins. If there is none, program keeps the path beside the
// application, so unavailableReason() still has a file name to report.
SpeechHelperLocation SpeechHelperLocation::installed()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    const QStringList candidates{appDir + QStringLiteral("/kelm-speech"),
                                 QDir::cleanPath(appDir + QStringLiteral("/../libexec/kelm/kelm-speech"))};
    SpeechHelperLocation location;
    location.program = candidates.first();
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isExecutable()) {
            location.program = candidate;
            break;
        }
    }
    // The library is looked for in the directory of the chosen helper, not in that of the
    // application.
    location.requiredLibrary = QFileInfo(location.program).path() + QStringLiteral("/libsherpa-onnx-c-api.so");
    return location;
}

HelperSpeechBackend::HelperSpeechBackend(SpeechModelFiles files, SpeechHelperLocation location)
    : m_files(std::move(files))
    , m_location(std::move(location))
{
}

HelperSpeechBackend::~HelperSpeechBackend() = default;

// Looks at the disk on each call, so a helper or library that appears or vanishes while the
// program runs is noticed. The helper is checked first, and an empty requiredLibrary skips the
// second check.
std::optional<QString> HelperSpeechBackend::unavailableReason() const
{
    if (!QFileInfo(m_location.program).isExecutable())
        return QStringLiteral("the speech helper %1 is missing").arg(QFileInfo(m_location.program).fileName());
    if (!m_location.requiredLibrary.isEmpty() && !QFileInfo::exists(m_location.requiredLibrary))
        return QStringLiteral("the sherpa-onnx library (%1) is missing").arg(QFileInfo(m_location.requiredLibrary).fileName());
    return std::nullopt;
}

QString HelperSpeechBackend::modelDirectory(const SpeechModelSelection& selection) const
{
    return m_files.modelDirectory(selection);
}

bool HelperSpeechBackend::modelExists(const SpeechModelSelection& selection) const
{
    return m_files.modelExists(selection);
}

// The selection is taken by value so that it lives in the coroutine across its waits. On every
// failure the runtime is null and the error is a text meant for the user.
QCoro::Task<SpeechRuntimeOutcome> HelperSpeechBackend::makeRuntime(SpeechModelSelection selection)
{
    if (const std::optional<QString> why = unavailableReason())
        co_return SpeechRuntimeOutcome{nullptr, speechUnavailableText(*why)};
    const SpeechModelSpec* spec = m_files.catalogue().spec(selection);
    // Checked before any process is started, so a missing model costs no helper launch.
    if (!spec || !m_files.modelExists(selection))
        co_return SpeechRuntimeOutcome{nullptr, QStringLiteral("The speech model's files are missing.")};
    // The window is given in seconds but the runtime counts samples: at 16 kHz, 30 seconds are
    // 480000 samples.
    const std::size_t window = std::size_t(spec->windowSeconds) * std::size_t(SpeechWire::sampleRate);
    const SpeechWire::Fields request = m_files.loadRequest(selection);

    auto helper = std::make_shared<SpeechHelperProcess>();
    auto starting = helper->start(m_location.program, m_location.arguments);
    const SpeechHelperProcess::Reply hello = co_await starting;
    if (!hello.ok) {
        sttLog.error([&] { return QStringLiteral("[STT] Speech helper not ready ended=%1").arg(hello.ended ? "true" : "false"); });
        co_return SpeechRuntimeOutcome{nullptr, speechUnavailableText(hello.error)};
    }
    sttLog.notice([&] {
        return QStringLiteral("[STT] Speech helper ready pid=%1 engineVersion=%2")
            .arg(helper->processId())
            .arg(QString::fromStdString(SpeechWire::field(hello.fields, "version")));
    });
    auto loading = helper->load(request);
    const SpeechHelperProcess::Reply loaded = co_await loading;
    if (!loaded.ok) {
        // A helper without its model is of no use, so it is ended here and not left running.
        helper->kill();
        // The engine's words (a source path, bytes of the broken file) are
        // for the log; the user is told what to do.
        sttLog.error([&] {
            // The engine's text is cut to 300 characters, and its control characters are made
            // visible, so that it cannot garble the log.
            return QStringLiteral("[STT] Speech model load failed ended=%1 engine=%2")
                .arg(loaded.ended ? "true" : "false", ControlCharacters::shownVisibly(loaded.error.left(300)));
        });
        co_return SpeechRuntimeOutcome{nullptr, damagedSpeechModelText()};
    }
    // The runtime shares ownership of the helper, which therefore outlives this coroutine.
    co_return SpeechRuntimeOutcome{std::make_shared<HelperRuntime>(helper, window), {}};
}

QCoro::Task<std::optional<QString>> HelperSpeechBackend::downloadModelFiles(SpeechModelSelection selection,
                                                                            std::function<void(double)> progress)
{
    const SpeechModelSpec* found = m_files.catalogue().spec(selection);
    if (!found)
        co_return QStringLiteral("Kelm knows no download of this speech model.");
    // Copied so that the download, which may take long, does not rely on a pointer into the
    // catalogue.
    const SpeechModelSpec spec = *found;
    // Made on the first download and kept for later ones, so a backend that never downloads
    // creates no network manager.
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    auto installing = SpeechModelInstaller::install(m_network.get(), m_files.catalogue().archiveUrl(spec), spec,
                                                    m_files.modelDirectory(selection), std::move(progress));
    co_return co_await installing;
}
