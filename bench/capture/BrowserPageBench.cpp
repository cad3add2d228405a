// "{{windowContent}}" of a firefox-esr page of 3,000 paragraphs (about
// 180,000 characters, each paragraph with a link): the time until the
// page's text, cut at 50,000 characters, is in hand. Goal: well within the
// page capture's time limit (5 s) on a quiet machine; the load average is
// printed with the figures. Run inside the test desktop:
//   scripts/test-session.sh build/bench/capture/bench_browser_page
#include "FirefoxPage.h"

#include "DesktopBench.h"

#include "Features/TextCapture/BrowserContentCapture.h"
#include "Features/TextCapture/CaptureText.h"
#include "platform/atspi/AtspiAccessibility.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace std::chrono_literals;

namespace {

FirefoxPage* g_firefox = nullptr;

void BM_FirefoxPageOf3000Paragraphs(benchmark::State& state)
{
    if (!g_firefox) {
        state.SkipWithError("firefox-esr did not show the page");
        return;
    }
    const BrowserContentCapture capture;
    int characters = 0;
    for (auto _ : state) {
        const std::optional<QString> text = QCoro::waitFor(capture.capture(g_firefox->pid(), false));
        if (!text || !text->endsWith(BrowserContentCapture::cutNote()))
            state.SkipWithError("the page's text did not come whole to the limit");
        characters = text ? CaptureText::graphemeCount(*text) : 0;
    }
    state.counters["characters"] = characters;
}
BENCHMARK(BM_FirefoxPageOf3000Paragraphs)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!FirefoxPage::installed()) {
        std::fprintf(stderr, "firefox-esr is not installed (scripts/deps.sh installs it)\n");
        return 1;
    }
    AtspiAccessibility::setEnabledBlocking(true);
    QTemporaryDir dir;
    auto firefox =
        std::make_unique<FirefoxPage>(FirefoxPage::writePage(dir.path(), QStringLiteral("Kelm Bench Page"), 3000));
    if (!firefox->waitUntilShown(120s)) {
        std::fprintf(stderr, "firefox-esr did not show the page (run inside scripts/test-session.sh)\n");
        return 1;
    }
    // Firefox hands a long page to the accessibility bus in parts after it
    // shows it: the runs start once the page reads to the limit.
    const BrowserContentCapture capture;
    const bool whole = benchdesktop::pumpUntil([&] {
        const std::optional<QString> text = QCoro::waitFor(capture.capture(firefox->pid(), false));
        return text && text->endsWith(BrowserContentCapture::cutNote());
    }, 60000);
    if (!whole)
        std::fprintf(stderr, "the page never read to the limit\n");
    g_firefox = firefox.get();
    benchdesktop::runReportingLoad();
    benchmark::Shutdown();
    g_firefox = nullptr;
    return 0;
}
