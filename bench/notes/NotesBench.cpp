// notes_search over a notes folder of 2,000 Markdown files. Goal: under
// 100 ms.
#include "Features/SystemTools/NotesToolTexts.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

class Folder {
public:
    // Both benchmarks use this one folder, created on the first call and removed at exit by
    // QTemporaryDir. They call it before their loops, so creating the files is not timed.
    static Folder& shared()
    {
        static Folder folder;
        return folder;
    }
    QString path() const { return m_dir.path() + QStringLiteral("/Notes"); }

private:
    Folder()
    {
        if (!m_dir.isValid() || !QDir().mkpath(path())) {
            std::fprintf(stderr, "cannot create the bench folder\n");
            std::exit(1);
        }
        const QStringList topics{QStringLiteral("Meeting"), QStringLiteral("Recipe"), QStringLiteral("Journal"),
                                 QStringLiteral("Ideas"), QStringLiteral("Travel"), QStringLiteral("Reading")};
        // The fixed seed gives the same sequence of ages on each run, though they count back from
        // the current time.
        QRandomGenerator random(7);
        const QDateTime now = QDateTime::currentDateTime();
        // 9 bytes of heading and 40 lines of 34 bytes make 1,369 bytes per note.
        const QByteArray body = QByteArray("# Notes\n\n") + QByteArray("Some text of a note, a line long.\n").repeated(40);
        for (int i = 0; i < 2000; ++i) {
            // The number keeps names unique while the topics rotate: 1, 7 and 13 become "Recipe
            // 1", "Recipe 7" and "Recipe 13".
            QFile file(path() + QStringLiteral("/%1 %2.md").arg(topics.at(i % topics.size())).arg(i));
            file.open(QIODevice::WriteOnly);
            file.write(body);
            // Buffered data has to be written out first, as a later write would set the
            // modification time back to now.
            file.flush();
            // Ages stay below 3,000,000 seconds, just under 35 days.
            file.setFileTime(now.addSecs(-qint64(random.bounded(3'000'000))), QFileDevice::FileModificationTime);
        }
    }

    QTemporaryDir m_dir;
};

void BM_NotesSearch(benchmark::State& state)
{
    const NotesStore store(Folder::shared().path());
    qsizetype hits = 0;
    for (auto _ : state) {
        const QString result = NotesToolTexts::search(store, QStringLiteral("recipe 1"));
        // Lines in the returned text, taken from the latest iteration.
        hits = result.count(QLatin1Char('\n')) + 1;
        benchmark::DoNotOptimize(result);
    }
    state.counters["hits"] = double(hits);
}
BENCHMARK(BM_NotesSearch)->Unit(benchmark::kMillisecond);

void BM_NotesList(benchmark::State& state)
{
    const NotesStore store(Folder::shared().path());
    for (auto _ : state)
        benchmark::DoNotOptimize(NotesToolTexts::list(store, 10));
}
BENCHMARK(BM_NotesList)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
