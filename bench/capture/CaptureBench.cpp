// How long each capture takes against the capture target on the test
// desktop. Goals: selection under 20 ms, window Markdown under 100 ms, OCR of
// a 1920 × 1080 grab under 1.5 s.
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_target = nullptr;
    return 0;
}
