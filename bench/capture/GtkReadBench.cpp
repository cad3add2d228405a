// Reads of a GTK program's focused text (mousepad, with a line selected):
// what the bar's selection capture and the paste's checks ask of it, with
// Qt's own event loop running meanwhile as in Kelm. Goal: tens of
// milliseconds a read on a quiet machine, never the read's time limit; the
// load average is printed with the figures. Run inside the test desktop:
//   scripts/test-session.sh build/bench/capture/bench_gtk_reads
#include "DesktopBench.h"

#include "Features/TextCapture/AccessibilityCapture.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/DesktopApplications.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

qint32 g_pid = 0;

void BM_MousepadFocusedText(benchmark::State& state)
{
    for (auto _ : state) {
        const AxResult<AxFocusedText> focus = QCoro::waitFor(AtspiAccessibility::focusedText(g_pid, 1500ms));
        if (!focus.ok() || !focus.value.selectedText)
            state.SkipWithError("the selection was not read in time");
        benchmark::DoNotOptimize(focus);
    }
}
BENCHMARK(BM_MousepadFocusedText)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MousepadSelectionCapture(benchmark::State& state)
{
    AccessibilityCapture capture;
    for (auto _ : state) {
        const CapturedContext context = QCoro::waitFor(capture.captureSelectedText(g_pid));
        if (!context.selectedText)
            state.SkipWithError("no selection");
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_MousepadSelectionCapture)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty()) {
        std::fprintf(stderr, "mousepad is not installed (scripts/deps.sh installs it)\n");
        return 1;
    }
    AtspiAccessibility::setEnabledBlocking(true);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("notes.txt")));
    if (file.open(QIODevice::WriteOnly))
        file.write("meadow lantern harbor\n");
    file.close();
    QProcess mousepad;
    mousepad.setStandardErrorFile(QProcess::nullDevice());
    mousepad.start(QStringLiteral("mousepad"), {file.fileName()});
    g_pid = qint32(mousepad.processId());
    const bool selected = benchdesktop::pumpUntil([&] {
        const auto front = DesktopApplications::frontmost();
        if (!front || front->pid != g_pid)
            return false;
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a")});
        const auto focus = QCoro::waitFor(AtspiAccessibility::focusedText(g_pid, 1500ms));
        return focus.ok() && focus.value.selectedText.has_value();
    }, 60000);
    if (!selected) {
        std::fprintf(stderr, "mousepad did not show its selection (run inside scripts/test-session.sh)\n");
        return 1;
    }
    benchdesktop::runReportingLoad();
    benchmark::Shutdown();
    mousepad.terminate();
    mousepad.waitForFinished(5000);
    return 0;
}
