// Goals: file_read of a 5 MiB text file under 30 ms; document_create_docx of
// a 200 KB page under 200 ms; document_create_pdf of the same page, first
// call (Qt WebEngine starting) and warm, reported.
#include "Features/SystemTools/DocumentToolSupport.h"
#include "Features/SystemTools/FileToolSupport.h"

#include "support/AwaitTask.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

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
    for (auto _ : state)
        benchmark::DoNotOptimize(DocumentToolSupport::createDOCX(path, page, QStringLiteral("Report"), false));
    state.counters["pageBytes"] = double(page.toUtf8().size());
}
BENCHMARK(BM_DocxCreate200KB)->Unit(benchmark::kMillisecond);

void pdfOnce(benchmark::State& state)
{
    const QString page = reportPage();
    const QString path = scratch().filePath(QStringLiteral("report.pdf"));
    for (auto _ : state) {
        auto outcome = awaittask::run(DocumentToolSupport::createPDF(path, page, QStringLiteral("Report"), false));
        if (!outcome.value)
            state.SkipWithError(outcome.error.value_or(QStringLiteral("timed out")).toUtf8().constData());
    }
    state.counters["pageBytes"] = double(page.toUtf8().size());
}

// Registered first: the first call of the process, Qt WebEngine starting.
void BM_PdfCreate200KBFirstCall(benchmark::State& state)
{
    pdfOnce(state);
}
BENCHMARK(BM_PdfCreate200KBFirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PdfCreate200KBWarm(benchmark::State& state)
{
    pdfOnce(state);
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
