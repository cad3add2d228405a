// Goals: file_read of a 5 MiB text file under 30 ms; document_create_docx of
// a 200 KB page under 200 ms; document_create_pdf of the same page, first
// call (Qt WebEngine starting) and warm, reported. The interface thread's
// longest stall while a DOCX of a 4,000-row table is made, and during the
// PDF engine's first use: at most 250 ms on a quiet machine (the load is
// printed with each row).
#include "Features/SystemTools/DocumentToolSupport.h"
#include "Features/SystemTools/FileToolSupport.h"

#include "support/AwaitTask.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

// About 200 KB of ordinary report markup: headings, paragraphs, a list and a
// table.
QString reportPage()
{
    QString html;
    int section = 0;
    while (html.size() < 200 * 1024) {
        html += QStringLiteral("<h2>Section %1</h2><p>This quarter the <b>north</b> region grew by <i>12%</i>; the "
                               "details follow in the table below, with <code>notes</code> where needed.</p>"
                               "<ul><li>First point of section %1</li><li>Second point</li></ul><table><tr><th>Item</th>"
                               "<th>Value</th></tr>")
                    .arg(section);
        for (int row = 0; row < 10; ++row)
            html += QStringLiteral("<tr><td>Item %1.%2</td><td>%3</td></tr>").arg(section).arg(row).arg(row * 17);
        html += QStringLiteral("</table>");
        ++section;
    }
    return html;
}

// The one-minute load average.
QByteArray loadNow()
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (!loadavg.open(QIODevice::ReadOnly))
        return "?";
    return loadavg.readLine().split(' ').value(0);
}

// How far the interface thread falls behind while it lives: the longest gap
// between ticks of a timer due every 4 ms.
struct StallMeter {
    QElapsedTimer sinceTick;
    double worstMs = 0;
    QTimer tick;

    StallMeter()
    {
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            worstMs = std::max(worstMs, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        sinceTick.start();
        tick.start(4);
    }
    // The stall still under way when the work returned is counted by the
    // next tick: the loop turns until one has come.
    double settle()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        tick.stop();
        return worstMs;
    }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;
};

void BM_FileRead5MiB(benchmark::State& state)
{
    const QString path = scratch().filePath(QStringLiteral("five.txt"));
    QByteArray line = "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs.\n";
    QByteArray bytes;
    while (bytes.size() < 5 * 1024 * 1024)
        bytes += line;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    for (auto _ : state) {
        const QString text = FileToolSupport::readFile(path, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(text.size());
    }
    state.counters["fileBytes"] = double(bytes.size());
}
BENCHMARK(BM_FileRead5MiB)->Unit(benchmark::kMillisecond);

void BM_DocxCreate200KB(benchmark::State& state)
{
    const QString page = reportPage();
    const QString path = scratch().filePath(QStringLiteral("report.docx"));
    for (auto _ : state) {
        auto outcome = awaittask::run(DocumentToolSupport::createDOCX(path, page, QStringLiteral("Report"), false));
        if (!outcome.value)
            state.SkipWithError(outcome.error.value_or(QStringLiteral("timed out")).toUtf8().constData());
    }
    state.counters["pageBytes"] = double(page.toUtf8().size());
}
BENCHMARK(BM_DocxCreate200KB)->Unit(benchmark::kMillisecond);

// A table of 4,000 rows took seconds to convert, all of them on the
// interface thread. The row's time is the whole call; the counter is the
// interface thread's longest stall meanwhile.
void BM_DocxTable4000RowsInterfaceStall(benchmark::State& state)
{
    QString table = QStringLiteral("<table><tr><th>Row</th><th>Name</th><th>Amount</th></tr>");
    for (int row = 0; row < 4000; ++row)
        table += QStringLiteral("<tr><td>%1</td><td>Item number %1</td><td>%2</td></tr>").arg(row).arg(row * 7);
    table += QStringLiteral("</table>");
    const QString path = scratch().filePath(QStringLiteral("table.docx"));
    double worst = 0;
    for (auto _ : state) {
        StallMeter stalls;
        auto outcome = awaittask::run(DocumentToolSupport::createDOCX(path, table, QStringLiteral("Table"), false), 600000);
        if (!outcome.value)
            state.SkipWithError(outcome.error.value_or(QStringLiteral("timed out")).toUtf8().constData());
        worst = std::max(worst, stalls.settle());
    }
    state.counters["stallMs"] = worst;
    std::printf("DOCX of a 4,000-row table: longest interface stall %7.1f ms; load %s\n", worst, loadNow().constData());
    std::fflush(stdout);
}
BENCHMARK(BM_DocxTable4000RowsInterfaceStall)->Iterations(3)->Unit(benchmark::kMillisecond);

void pdfOnce(benchmark::State& state, const char* name)
{
    const QString page = reportPage();
    const QString path = scratch().filePath(QStringLiteral("report.pdf"));
    double worst = 0;
    for (auto _ : state) {
        StallMeter stalls;
        auto outcome = awaittask::run(DocumentToolSupport::createPDF(path, page, QStringLiteral("Report"), false));
        if (!outcome.value)
            state.SkipWithError(outcome.error.value_or(QStringLiteral("timed out")).toUtf8().constData());
        worst = std::max(worst, stalls.settle());
    }
    state.counters["pageBytes"] = double(page.toUtf8().size());
    state.counters["stallMs"] = worst;
    std::printf("PDF of a 200 KB page, %s: longest interface stall %7.1f ms; load %s\n", name, worst,
                loadNow().constData());
    std::fflush(stdout);
}

// Registered first: the first call of the process, Qt WebEngine starting.
void BM_PdfCreate200KBFirstCall(benchmark::State& state)
{
    pdfOnce(state, "first call");
}
BENCHMARK(BM_PdfCreate200KBFirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PdfCreate200KBWarm(benchmark::State& state)
{
    pdfOnce(state, "warm");
}
BENCHMARK(BM_PdfCreate200KBWarm)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Logs go to a scratch folder, not the user's.
    qputenv("XDG_DATA_HOME", scratch().path().toUtf8());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
