// How long each capture takes against the capture target on the test
// desktop. Goals: selection under 20 ms, window Markdown under 100 ms, OCR of
// a 1920 × 1080 grab under 1.5 s; a window of 2,000 elements read whole
// within the window capture's time limit (3 s), on a responsive application.
#include "CaptureTargetProcess.h"

#include "Features/TextCapture/AccessibilityWindowCapture.h"
#include "Features/TextCapture/ApplicationDirectory.h"
#include "Features/TextCapture/ScreenOCR.h"
#include "Features/TextCapture/ScreenshotCapture.h"
#include "Features/TextCapture/TextCaptureManager.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/capture/ScreenGrab.h"
#include "platform/capture/TesseractOcr.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

using namespace std::chrono_literals;

namespace {

CaptureTargetProcess* g_target = nullptr;

qint32 targetPid() { return g_target->pid(); }

void BM_Selection(benchmark::State& state)
{
    TextCaptureManager manager;
    for (auto _ : state) {
        const CapturedContext context = awaitTask(manager.captureSelectedText(targetPid(), false));
        if (!context.selectedText)
            state.SkipWithError("no selection");
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_Selection)->Unit(benchmark::kMillisecond);

// Parts of the selection capture: the bus state, the focused element, the
// application's name.
void BM_AccessibilityEnabled(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(awaitTask(AtspiAccessibility::isEnabled()));
}
BENCHMARK(BM_AccessibilityEnabled)->Unit(benchmark::kMillisecond);

void BM_FocusedText(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(awaitTask(AtspiAccessibility::focusedText(targetPid(), 2s)));
}
BENCHMARK(BM_FocusedText)->Unit(benchmark::kMillisecond);

void BM_ApplicationLookup(benchmark::State& state)
{
    const ApplicationDirectory directory = ApplicationDirectory::system();
    for (auto _ : state)
        benchmark::DoNotOptimize(directory.lookup(targetPid()));
}
BENCHMARK(BM_ApplicationLookup)->Unit(benchmark::kMillisecond);

void BM_WindowMarkdown(benchmark::State& state)
{
    AccessibilityWindowCapture capture;
    capture.pointerPosition = [] { return QPoint(490, 470); };
    for (auto _ : state) {
        const QString markdown = awaitTask(capture.captureWindowContentAsMarkdown(targetPid()));
        if (markdown.isEmpty())
            state.SkipWithError("no window text");
        benchmark::DoNotOptimize(markdown);
    }
}
BENCHMARK(BM_WindowMarkdown)->Unit(benchmark::kMillisecond);

// "{{windowContent}}" of a window of N labels (capture_target --labels N):
// the time of one capture, with the elements it read and whether the time
// limit cut it (1) or the walk ended on its own (0). The walk counts at most
// 2,000 elements, so 5,000 labels show that the limit bounds the cost.
std::map<int, std::unique_ptr<CaptureTargetProcess>>* g_labelTargets = nullptr;

void BM_WindowTextOfLabels(benchmark::State& state)
{
    const int labels = int(state.range(0));
    std::unique_ptr<CaptureTargetProcess>& target = (*g_labelTargets)[labels];
    if (!target)
        target = std::make_unique<CaptureTargetProcess>(
            QStringList{QStringLiteral("--labels"), QString::number(labels)});
    if (!target->isReady()) {
        state.SkipWithError("the window of labels did not start");
        return;
    }
    AccessibilityWindowCapture capture;
    capture.pointerPosition = [] { return QPoint(490, 470); };
    int elements = 0;
    int cut = 0;
    for (auto _ : state) {
        LogCapture logs;
        const QString markdown = awaitTask(capture.captureWindowContentAsMarkdown(target->pid()));
        if (markdown.isEmpty())
            state.SkipWithError("no window text");
        for (const QString& line : logs.lines()) {
            static const QString completed = QStringLiteral(" elements=");
            if (line.contains(QStringLiteral("window capture completed")))
                elements = line.section(completed, 1).section(QLatin1Char(' '), 0, 0).toInt();
            if (line.contains(QStringLiteral("cut at the time limit")))
                cut = 1;
        }
        benchmark::DoNotOptimize(markdown);
    }
    state.counters["elements"] = elements;
    state.counters["cut"] = cut;
}
BENCHMARK(BM_WindowTextOfLabels)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScreenGrab(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ScreenGrab::take());
}
BENCHMARK(BM_ScreenGrab)->Unit(benchmark::kMillisecond);

// Tesseract over the whole 1920 × 1080 grab.
void BM_OcrFullScreenGrab(benchmark::State& state)
{
    const auto grab = ScreenGrab::take();
    const QImage image = grab->screens.front().image;
    state.counters["width"] = image.width();
    state.counters["height"] = image.height();
    for (auto _ : state) {
        const OcrOutcome outcome = TesseractOcr::recognize(image, 30s);
        if (!outcome.ok)
            state.SkipWithError("recognition failed");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_OcrFullScreenGrab)->Unit(benchmark::kMillisecond)->Iterations(5);

// The "{{ocr}}" capture: the target's window cut from a grab.
void BM_ScreenOcrOfTargetWindow(benchmark::State& state)
{
    const auto grab = ScreenGrab::take();
    ScreenOCR ocr;
    for (auto _ : state)
        benchmark::DoNotOptimize(awaitTask(ocr.captureWindowText(targetPid(), grab)));
}
BENCHMARK(BM_ScreenOcrOfTargetWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScreenshotEncode(benchmark::State& state)
{
    const auto grab = ScreenGrab::take();
    ScreenshotCapture capture;
    for (auto _ : state)
        benchmark::DoNotOptimize(awaitTask(capture.capture(targetPid(), grab)));
}
BENCHMARK(BM_ScreenshotEncode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    AtspiAccessibility::setEnabledBlocking(true);
    auto target = std::make_unique<CaptureTargetProcess>();
    if (!target->isReady()) {
        std::fprintf(stderr, "capture target did not start (run inside scripts/test-session.sh)\n");
        return 1;
    }
    g_target = target.get();
    std::map<int, std::unique_ptr<CaptureTargetProcess>> labelTargets;
    g_labelTargets = &labelTargets;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    labelTargets.clear();
    g_labelTargets = nullptr;
    g_target = nullptr;
    return 0;
}
