#pragma once
// Stand-ins for what the speech manager runs on: engines that answer when
// the test says, a microphone the test feeds, a clock the test moves, and a
// log catcher. Everything happens on the test's thread.
#include "Features/SpeechToText/SpeechClock.h"
#include "Features/SpeechToText/SpeechEngines.h"
#include "platform/audio/AudioInput.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <vector>

// Something a fake waits on until the test releases it.
class Gate : public QObject {
    Q_OBJECT
public:
    bool waiting = false;
    QCoro::Task<> wait();
    void open() { emit opened(); }
signals:
    void opened();
};

class FakeRuntime : public SpeechRuntime {
public:
    explicit FakeRuntime(std::size_t window) : m_window(window) {}

    // Answers in order; with none left a call waits for answer() or cancel().
    std::deque<SpeechEngineOutcome> script;
    std::vector<std::vector<float>> received;
    int cancels = 0;

    QCoro::Task<SpeechEngineOutcome> transcribe(std::vector<float> samples) override;
    void cancel() override;
    bool isUsable() const override { return m_usable; }
    std::size_t windowSamples() const override { return m_window; }

    bool isWaiting() const { return m_gate.waiting; }
    void answer(SpeechEngineOutcome outcome);

private:
    std::size_t m_window;
    bool m_usable = true;
    Gate m_gate;
    std::optional<SpeechEngineOutcome> m_pending;
};

class FakeEngines : public SpeechEngineBackend {
public:
    FakeEngines();

    std::optional<QString> unavailable;
    std::set<QString> present;            // selection keys with files on disk
    std::deque<QString> loadErrors;       // the next loads fail with these
    bool holdLoads = false;               // loads wait for releaseLoads()
    bool holdDownloads = false;           // downloads wait for releaseDownloads()
    std::optional<QString> downloadError; // downloads fail with this
    std::size_t window = 16000 * 29;
    std::vector<std::shared_ptr<FakeRuntime>> runtimes; // every runtime made, in order
    QList<SpeechModelSelection> loads;
    std::function<void(double)> lastProgress;

    std::optional<QString> unavailableReason() const override { return unavailable; }
    QString modelDirectory(const SpeechModelSelection& selection) const override;
    bool modelExists(const SpeechModelSelection& selection) const override { return present.count(selection.key()) > 0; }
    QCoro::Task<SpeechRuntimeOutcome> makeRuntime(SpeechModelSelection selection) override;
    QCoro::Task<std::optional<QString>> downloadModelFiles(SpeechModelSelection selection,
                                                           std::function<void(double)> progress) override;

    void releaseLoads() { m_loadGate.open(); }
    void releaseDownloads() { m_downloadGate.open(); }
    bool loadWaiting() const { return m_loadGate.waiting; }
    std::shared_ptr<FakeRuntime> last() const { return runtimes.empty() ? nullptr : runtimes.back(); }
    QString root() const { return m_root.path(); }

private:
    QTemporaryDir m_root;
    Gate m_loadGate;
    Gate m_downloadGate;
};

// A microphone fed by the test: deliver() hands a float buffer to the
// recorder's handler as the sound server would.
struct FakeMicrophone {
    int starts = 0;
    QString lastDevice;
    std::optional<AudioInputStartError> failWith;
    AudioInput::BufferHandler handler;

    void deliver(const std::vector<float>& mono, double rate);
    std::function<std::unique_ptr<AudioInput>()> factory();
};

class FakeClock : public SpeechClock {
public:
    std::unique_ptr<SpeechTimer> start(std::chrono::milliseconds delay, std::function<void()> action) override;
    // Moves time on, running every timer that falls due, in order.
    void advance(std::chrono::milliseconds by);
    int armed() const;

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::function<void()> action;
        bool live = true;
    };
    std::chrono::milliseconds m_now{0};
    std::list<std::shared_ptr<Entry>> m_entries;
};

// Catches the lines of one log category while alive.
class LogCatcher {
public:
    explicit LogCatcher(const char* category = "io.kelm.Kelm.STT");
    ~LogCatcher();
    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();
};

// Lets queued work run: a fake that was released resumes its waiter on the
// next turn of the event loop.
void settle();

// Runs a task to its end and keeps its result.
template <typename T>
struct TaskResult {
    bool done = false;
    T value{};
};

template <typename T>
std::shared_ptr<TaskResult<T>> run(QCoro::Task<T> task)
{
    auto result = std::make_shared<TaskResult<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<TaskResult<T>> r) -> QCoro::Task<> {
        r->value = co_await t;
        r->done = true;
    }(std::move(task), result);
    return result;
}

inline std::shared_ptr<TaskResult<bool>> runVoid(QCoro::Task<> task)
{
    auto result = std::make_shared<TaskResult<bool>>();
    [](QCoro::Task<> t, std::shared_ptr<TaskResult<bool>> r) -> QCoro::Task<> {
        co_await t;
        r->done = r->value = true;
    }(std::move(task), result);
    return result;
}
