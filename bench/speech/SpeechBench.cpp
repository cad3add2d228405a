// Speech-to-text benchmarks:
//   - conversion of 60 s of 48 kHz stereo (16-bit and float, as microphones
//     deliver it) to 16 kHz mono: the capture's mono step and the engine's
//     resampling together (goal: under 5 ms);
//   - the speech helper's start to ready, without a model: process start,
//     the sherpa-onnx libraries loaded and their version checked;
//   - idle memory: Kelm with the helper stopped, and the helper running
//     (libraries loaded, no model), as resident set sizes.
// The memory case starts the kelm executable, so it needs the test desktop:
//   scripts/test-session.sh build/bench/speech/bench_speech
#include <benchmark/benchmark.h>

#include "Features/SpeechToText/AudioConversion.h"
#include "SpeechHelper/SpeechWire.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Times three speech-to-text costs: converting a minute of synthetic audio, starting the helper,
// and holding kelm and the helper in memory. The conversion case works purely in memory, while the
// other two launch real processes and treat the helper as ready once its first framed message has
// been read and decoded. That same greeting gates the memory reading, so a helper that never
// answers yields an error instead of a figure. Each process is stopped within the iteration that
// started it.
template <typename T>
std::vector<T> stereoMinute(T scale)
{
    const std::size_t frames = 48000 * 60;
    std::vector<T> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = T(std::sin(double(i) * 0.05) * double(scale));
        samples[2 * i + 1] = T(std::cos(double(i) * 0.03) * double(scale));
    }
    return samples;
}

void BM_MinuteOfStereo48kTo16kMono(benchmark::State& state)
{
    const bool floats = state.range(0) == 1;
    // Only the buffer under test is filled; the other stays empty. Both are built before the timed
    // loop, so the sine and cosine work is not measured.
    const std::vector<std::int16_t> ints = floats ? std::vector<std::int16_t>() : stereoMinute<std::int16_t>(12000);
    const std::vector<float> fl = floats ? stereoMinute<float>(0.4f) : std::vector<float>();
    const void* data = floats ? static_cast<const void*>(fl.data()) : static_cast<const void*>(ints.data());
    // A size in bytes, not samples: 2,880,000 frames of two channels make 5,760,000 samples, so
    // 11,520,000 bytes as int16 and twice that as float.
    const std::size_t bytes = floats ? fl.size() * sizeof(float) : ints.size() * sizeof(std::int16_t);
    const PcmLayout layout{floats ? PcmSampleType::float32 : PcmSampleType::int16, 2, 48000};
    for (auto _ : state) {
        const auto chunk = AudioConversion::extractMonoSamples(data, bytes, layout);
        const std::vector<float> engine = AudioConversion::resample(chunk->monoSamples, 48000, 16000);
        benchmark::DoNotOptimize(engine.data());
        // 48 kHz to 16 kHz is a factor of three, so 2,880,000 mono samples must become exactly
        // 960,000.
        if (engine.size() != 16000 * 60)
            state.SkipWithError("wrong sample count");
    }
    state.SetLabel(floats ? "float32 stereo" : "int16 stereo");
}
BENCHMARK(BM_MinuteOfStereo48kTo16kMono)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reads one whole message from the helper's output.
bool readGreeting(QProcess& helper, SpeechWire::Fields* fields)
{
    // Output arrives in arbitrary pieces, so bytes accumulate across reads and parsing restarts
    // from the front each time. Returns false on a timeout or undecodable data, leaving the
    // caller's fields untouched.
    QByteArray bytes;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        if (!helper.waitForReadyRead(10000))
            return false;
        bytes += helper.readAllStandardOutput();
        if (bytes.size() < qsizetype(SpeechWire::headerSize))
            continue;
        const auto header = SpeechWire::decodeHeader(std::string_view(bytes.constData(), SpeechWire::headerSize));
        if (!header)
            return false;
        // The header gives the payload length; until that much has followed it, keep reading.
        if (bytes.size() < qsizetype(SpeechWire::headerSize + header->length))
            continue;
        const auto decoded = SpeechWire::decodeFields(
            std::string_view(bytes.constData() + SpeechWire::headerSize, header->length));
        if (!decoded)
            return false;
        *fields = *decoded;
        return true;
    }
    return false;
}

void stop(QProcess& process)
{
    // Waiting after the kill lets the process be reaped before its QProcess is destroyed.
    process.kill();
    process.waitForFinished(5000);
}

void BM_HelperStartToReady(benchmark::State& state)
{
    for (auto _ : state) {
        QProcess helper;
        QElapsedTimer timer;
        timer.start();
        helper.start(QStringLiteral(KELM_SPEECH_HELPER), {});
        SpeechWire::Fields hello;
        const bool greeted = readGreeting(helper, &hello);
        // Taken before stop, so shutting the helper down is not part of the reported time; process
        // creation is, as the timer starts first.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stop(helper);
        if (!greeted || SpeechWire::field(hello, "ok") != "1") {
            state.SkipWithError("the helper did not greet ready (is the sherpa-onnx library beside it?)");
            break;
        }
    }
}
BENCHMARK(BM_HelperStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident set size of a process, in MiB (VmRSS of /proc/<pid>/status).
double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For example, "VmRSS: 51200 kB" leaves "51200" after the prefix and unit are cut, giving
        // 50 MiB.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

void BM_IdleMemoryWithHelperStoppedAndRunning(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("needs the test desktop (scripts/test-session.sh) to start kelm");
        return;
    }
    double kelmMiB = 0, helperMiB = 0;
    for (auto _ : state) {
        // Fresh data and config folders keep the user's own out of the run. Declared before the
        // process, the folder is removed after it.
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        QProcess kelm;
        kelm.setProcessEnvironment(env);
        kelm.start(QStringLiteral(KELM_BINARY), {});
        if (!kelm.waitForStarted(5000)) {
            state.SkipWithError("kelm did not start");
            return;
        }
        QThread::sleep(3); // idle, as after start-up
        // Read before the helper is launched, so this is kelm alone.
        kelmMiB = residentMiB(kelm.processId());

        QProcess helper;
        helper.start(QStringLiteral(KELM_SPEECH_HELPER), {});
        SpeechWire::Fields hello;
        const bool greeted = readGreeting(helper, &hello);
        QThread::msleep(500);
        helperMiB = residentMiB(helper.processId());
        stop(helper);
        kelm.terminate();
        if (!kelm.waitForFinished(5000))
            stop(kelm);
        // Checked after both processes are stopped, so returning early leaves neither running. A
        // negative size means no VmRSS value could be read.
        if (!greeted || kelmMiB < 0 || helperMiB < 0) {
            state.SkipWithError("could not measure");
            return;
        }
    }
    state.counters["kelm_MiB"] = kelmMiB;
    state.counters["helper_MiB"] = helperMiB;
    state.counters["kelm_with_helper_MiB"] = kelmMiB + helperMiB;
}
// One pass is enough because the counters are the result; the time mostly reflects the fixed
// sleeps.
BENCHMARK(BM_IdleMemoryWithHelperStoppedAndRunning)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // No event loop runs; the processes are driven through QProcess's blocking waits.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
