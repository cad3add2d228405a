/*
 * Lets a test decide when and how each asynchronous speech step ends. A faked load, download or
 * transcription finishes from values set beforehand or suspends on a Gate until the test opens it.
 * The microphone and the clock instead keep the callbacks they are given, and the test invokes
 * them through deliver() or advance(). After opening a gate, call settle() before checking
 * results, since the waiting coroutine resumes from the event loop. Log catchers share file-wide
 * state, so keep only one alive at a time.
 */
#include "FakeSpeech.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <QDir>
#include <QMutex>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <cstring>

void settle()
{
    // Several passes, because work run in one can queue more for the next.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// An open() that comes before the wait is not remembered: it only emits a signal. The flag clears
// when the waiter resumes, not when the gate opens.
QCoro::Task<> Gate::wait()
{
    waiting = true;
    co_await qCoro(this, &Gate::opened);
    waiting = false;
}

QCoro::Task<SpeechEngineOutcome> FakeRuntime::transcribe(std::vector<float> samples)
{
    // Recorded before the checks, so a refused call counts as received too.
    received.push_back(std::move(samples));
    if (!m_usable)
        co_return SpeechEngineOutcome{std::nullopt, QStringLiteral("The speech engine is not running."), false};
    if (!script.empty()) {
        SpeechEngineOutcome next = script.front();
        script.pop_front();
        co_return next;
    }
    auto waiting = m_gate.wait();
    co_await waiting;
    SpeechEngineOutcome outcome = m_pending.value_or(SpeechEngineOutcome{std::nullopt, QStringLiteral("cancelled"), false});
    m_pending.reset();
    co_return outcome;
}

// The runtime stays unusable from here on, and later calls are refused. The call is counted even
// when nothing is waiting.
void FakeRuntime::cancel()
{
    ++cancels;
    m_usable = false;
    if (m_gate.waiting) {
        m_pending = SpeechEngineOutcome{std::nullopt, QStringLiteral("cancelled"), false};
        m_gate.open();
    }
}

void FakeRuntime::answer(SpeechEngineOutcome outcome)
{
    m_pending = std::move(outcome);
    m_gate.open();
}

FakeEngines::FakeEngines() = default;

// Creates the folder on disk, yet modelExists() goes by the set of present keys alone.
QString FakeEngines::modelDirectory(const SpeechModelSelection& selection) const
{
    const QString folder = m_root.path() + QLatin1Char('/') + selection.key();
    QDir().mkpath(folder);
    return folder;
}

QCoro::Task<SpeechRuntimeOutcome> FakeEngines::makeRuntime(SpeechModelSelection selection)
{
    // Noted before the hold, so a test can see a load that is still waiting.
    loads << selection;
    if (holdLoads) {
        auto waiting = m_loadGate.wait();
        co_await waiting;
    }
    if (!loadErrors.empty()) {
        const QString error = loadErrors.front();
        loadErrors.pop_front();
        co_return SpeechRuntimeOutcome{nullptr, error};
    }
    auto runtime = std::make_shared<FakeRuntime>(window);
    runtimes.push_back(runtime);
    co_return SpeechRuntimeOutcome{runtime, {}};
}

QCoro::Task<std::optional<QString>> FakeEngines::downloadModelFiles(SpeechModelSelection selection,
                                                                    std::function<void(double)> progress)
{
    lastProgress = progress;
    progress(0.25);
    if (holdDownloads) {
        auto waiting = m_downloadGate.wait();
        co_await waiting;
    }
    // Unlike a load error this one isn't used up: downloads fail until the test clears it.
    if (downloadError)
        co_return downloadError;
    progress(0.999);
    present.insert(selection.key());
    co_return std::nullopt;
}

void FakeMicrophone::deliver(const std::vector<float>& mono, double rate)
{
    ASSERT_TRUE(handler) << "the microphone is not recording";
    handler(reinterpret_cast<const char*>(mono.data()), qsizetype(mono.size() * sizeof(float)),
            AudioStreamFormat{AudioSampleType::float32, 1, rate});
}

namespace {

// Borrows the FakeMicrophone, which must outlive it and stay at the same address.
class FakeAudioInput : public AudioInput {
public:
    explicit FakeAudioInput(FakeMicrophone* mic) : m_mic(mic) {}
    std::optional<AudioInputStartError> start(const QString& deviceId, BufferHandler handler) override
    {
        ++m_mic->starts;
        m_mic->lastDevice = deviceId;
        if (m_mic->failWith)
            return m_mic->failWith;
        m_mic->handler = std::move(handler);
        return std::nullopt;
    }
    void stop() override { m_mic->handler = nullptr; }

private:
    FakeMicrophone* m_mic;
};

} // namespace

std::function<std::unique_ptr<AudioInput>()> FakeMicrophone::factory()
{
    return [this] { return std::make_unique<FakeAudioInput>(this); };
}


std::unique_ptr<SpeechTimer> FakeClock::start(std::chrono::milliseconds delay, std::function<void()> action)
{
    auto entry = std::make_shared<Entry>(Entry{m_now + delay, std::move(action)});
    m_entries.push_back(entry);
    struct Handle : SpeechTimer {
        // Weak, so a handle may outlive its entry. Destroying the handle cancels the timer.
        std::weak_ptr<Entry> entry;
        ~Handle() override
        {
            if (auto e = entry.lock())
                e->live = false;
        }
    };
    auto handle = std::make_unique<Handle>();
    handle->entry = entry;
    return handle;
}

// Time stops at each due moment, so a timer started by an action counts from there and can run in
// the same call. With advance(100 ms), a 30 ms timer that starts a 50 ms one gives runs at 30 and
// 80. On equal times the one started first runs first.
void FakeClock::advance(std::chrono::milliseconds by)
{
    const auto until = m_now + by;
    for (;;) {
        std::shared_ptr<Entry> next;
        for (const auto& e : m_entries)
            if (e->live && e->due <= until && (!next || e->due < next->due))
                next = e;
        if (!next)
            break;
        m_now = next->due;
        next->live = false;
        next->action();
    }
    m_now = until;
    m_entries.remove_if([](const std::shared_ptr<Entry>& e) { return !e->live; });
}

int FakeClock::armed() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return e->live; }));
}

namespace {

// Qt's message handler is a plain function and can't carry an object, so its state lives here. The
// mutex is needed because messages can come from any thread.
QMutex logMutex;
QStringList caught;
QByteArray caughtCategory;
QtMessageHandler previousHandler = nullptr;

void catchMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&logMutex);
        if (context.category && caughtCategory == context.category)
            caught << message;
    }
    Q_UNUSED(type);
}

} // namespace

LogCatcher::LogCatcher(const char* category)
{
    QMutexLocker lock(&logMutex);
    caught.clear();
    caughtCategory = category;
    previousHandler = qInstallMessageHandler(catchMessage);
}

LogCatcher::~LogCatcher()
{
    qInstallMessageHandler(previousHandler);
}

QStringList LogCatcher::lines() const
{
    QMutexLocker lock(&logMutex);
    return caught;
}

bool LogCatcher::contains(const QString& text) const
{
    // lines() takes the mutex itself, so holding it here would deadlock.
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString& line) { return line.contains(text); });
}

void LogCatcher::clear()
{
    QMutexLocker lock(&logMutex);
    caught.clear();
}
