// SIGTERM to the end of the kelm executable while a large answer streams
// into its bar (goal: under 1 s), per answer shape: 10,000 one-character
// deltas, a 20,000-row table, a 2 MB line, a 5,000-deep nested list, a 20 MB
// answer in one event. Each run is a new Kelm with its own folders, asked
// through the bar (xdotool) against the loopback server; the answer streams
// as a fast provider sends it and the signal comes while it still streams.
// The time column is the median of the runs (max beside it); a Kelm that
// does not end, crashes or leaves its store damaged is an error, not a
// figure. Run inside the test desktop:
//   scripts/test-session.sh build/bench/answers/bench_answers_quit
#include "DesktopBench.h"
#include "KelmAnswering.h"
#include "StreamingSseServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace {

constexpr double kGoalMs = 1000;
constexpr int kRuns = 5;

QList<answering::LargeAnswer> g_answers;

void BM_QuitWhileAnswering(benchmark::State& state)
{
    const answering::LargeAnswer& answer = g_answers.at(state.range(0));
    // Encoded before Kelm starts: the server's work, not Kelm's.
    const QByteArray events = StreamingSseServer::textEvents(answer.deltas);
    for (auto _ : state) {
        answering::AskedKelm kelm;
        // Its log would bury the figures.
        kelm.process.setProcessChannelMode(QProcess::SeparateChannels);
        kelm.process.setStandardOutputFile(QProcess::nullDevice());
        kelm.process.setStandardErrorFile(QProcess::nullDevice());
        const QString failed = kelm.startAndAsk();
        if (!failed.isEmpty()) {
            state.SkipWithError(qPrintable(failed));
            return;
        }
        const double tookMs = kelm.quitWhileStreaming(events);
        if (tookMs < 0) {
            state.SkipWithError("Kelm did not end within 5 s of the quit signal");
            return;
        }
        if (kelm.process.exitStatus() != QProcess::NormalExit) {
            state.SkipWithError("Kelm crashed on the quit signal");
            return;
        }
        if (!answering::storeIntact(kelm.storePath())) {
            state.SkipWithError("the store was damaged");
            return;
        }
        state.SetIterationTime(tookMs / 1000);
        state.counters["quit_ms"] = tookMs;
        state.counters["goal_ms"] = kGoalMs;
        std::fprintf(stderr, "%-28s Kelm ended %6.0f ms after SIGTERM (goal: under %.0f ms)\n", answer.name, tookMs,
                     kGoalMs);
    }
}

// "a 2 MB line" -> "a_2_MB_line": a name the benchmark filter takes as is.
std::string shapeName(const char* name)
{
    std::string out;
    for (const char* c = name; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)))
            out += *c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    return out;
}

void registerAnswers()
{
    g_answers = answering::largeAnswers();
    for (int i = 0; i < g_answers.size(); ++i) {
        const std::string name = "BM_QuitWhileAnswering/" + shapeName(g_answers.at(i).name);
        benchmark::RegisterBenchmark(name.c_str(), BM_QuitWhileAnswering)
            ->Arg(i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(kRuns)
            ->ComputeStatistics("max",
                                [](const std::vector<double>& v) { return *std::max_element(v.cbegin(), v.cend()); })
            ->DisplayAggregatesOnly(true);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return benchdesktop::runOnDesktop(argc, argv, [] {
        registerAnswers();
        std::fprintf(stderr, "Goal: Kelm ends within %.0f ms of SIGTERM while an answer streams (median of %d runs)\n",
                     kGoalMs, kRuns);
    });
}
