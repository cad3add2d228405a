// Opening the chat-history window over 10,000 stored conversations (goal:
// under 200 ms): the view model reading, grouping and listing them, and,
// with a display, the window's QML with its list drawn once. Also the
// per-delta cost of a streamed answer through the transcript's block model.
//
// The store file lives in a temporary folder under the working directory
// (KELM_BENCH_DIR overrides it).
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Chat/BubbleBlockModel.h"
#include "Features/ChatHistory/ChatHistoryQml.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "Features/AppServices.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kConversations = 10'000;

class Population {
public:
    static Population& shared()
    {
        static Population population;
        return population;
    }
    AppState* appState() { return m_appState.get(); }

private:
    Population()
        : m_dir(QDir(qEnvironmentVariable("KELM_BENCH_DIR", QDir::currentPath())).filePath(QStringLiteral("kelm-bench-XXXXXX")))
    {
        StoreError error;
        m_store = ModelStore::open(m_dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        if (!m_store) {
            std::fprintf(stderr, "%s\n", qPrintable(error.description()));
            std::exit(1);
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        m_store->transaction([&] {
            for (int c = 0; c < kConversations; ++c) {
                Conversation conversation(QStringLiteral("Conversation about topic %1").arg(c));
                conversation.updatedAt = now.addSecs(-qint64(c) * 1800);
                conversation.createdAt = conversation.updatedAt;
                ChatMessage question(MessageRole::user, QStringLiteral("Question %1").arg(c));
                ChatMessage answer(MessageRole::assistant, QStringLiteral("Answer %1").arg(c));
                if (!m_store->saveChat(conversation, {question, answer}))
                    return false;
            }
            return true;
        });
        m_appState = std::make_unique<AppState>(AppServices::make(m_dir.filePath(QStringLiteral("kelm.conf"))));
        m_appState->setModelContainer(m_store.get());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<ModelStore> m_store;
    std::unique_ptr<AppState> m_appState;
};

void BM_OpenHistoryModel(benchmark::State& state)
{
    AppState* appState = Population::shared().appState();
    for (auto _ : state) {
        ChatHistoryViewModel history(appState);
        history.appear();
        if (history.count() != kConversations)
            state.SkipWithError("missing conversations");
    }
}
BENCHMARK(BM_OpenHistoryModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first search of an open window over titles and message texts (every
// conversation's messages read once), then a refined search that reuses them.
void BM_SearchHistory(benchmark::State& state)
{
    AppState* appState = Population::shared().appState();
    for (auto _ : state) {
        ChatHistoryViewModel history(appState);
        QElapsedTimer timer;
        timer.start();
        history.setSearchText(QStringLiteral("answer 99"));
        const qint64 first = timer.nsecsElapsed();
        history.setSearchText(QStringLiteral("answer 999"));
        state.counters["refine_ms"] = (timer.nsecsElapsed() - first) / 1e6;
        if (history.count() == 0)
            state.SkipWithError("nothing found");
    }
}
BENCHMARK(BM_SearchHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Opens the window once and draws its first frame; the time taken, in
// seconds, or a negative value when the QML did not load.
double openHistoryWindowOnce(AppState* appState, QString* error)
{
    QElapsedTimer timer;
    timer.start();
    auto history = std::make_unique<ChatHistoryViewModel>(appState);
    QQuickView view;
    view.rootContext()->setContextProperty(QStringLiteral("theHistory"), history.get());
    view.resize(1000, 700);
    QQmlComponent component(view.engine());
    component.setData("import QtQuick\nimport \"qrc:/Features/ChatHistory\"\nChatHistoryView { viewModel: theHistory }",
                      QUrl(QStringLiteral("qrc:/Features/ChatHistory/BenchHost.qml")));
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create(view.rootContext())));
    if (!root) {
        *error = component.errorString();
        return -1;
    }
    root->setParentItem(view.contentItem());
    root->setSize(QSizeF(1000, 700));
    const qint64 created = timer.nsecsElapsed();
    view.show();
    // Drawn once: the first frame of the window.
    QImage frame = view.grabWindow();
    benchmark::DoNotOptimize(frame);
    const qint64 drawn = timer.nsecsElapsed();
    if (qEnvironmentVariableIsSet("KELM_BENCH_PHASES"))
        std::fprintf(stderr, "created %.1f ms, drawn %.1f ms\n", created / 1e6, drawn / 1e6);
    return drawn / 1e9;
}

// The window opened in a running application. The first open of a process
// also compiles the QML and sets up the scene graph; it is reported as the
// counter "cold_ms" and not timed with the others.
void BM_OpenHistoryWindow(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("needs a display");
        return;
    }
    registerChatHistoryQmlTypes();
    AppState* appState = Population::shared().appState();
    QString error;
    const double cold = openHistoryWindowOnce(appState, &error);
    if (cold < 0) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    state.counters["cold_ms"] = cold * 1000;
    for (auto _ : state) {
        const double seconds = openHistoryWindowOnce(appState, &error);
        if (seconds < 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_OpenHistoryWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// One 4-character delta at the end of a long streamed answer through the
// live bubble's block model (the Markdown of the block is the Markdown
// library's own benchmark).
void BM_LiveBlocksDelta(benchmark::State& state)
{
    const int length = int(state.range(0));
    BubbleBlockModel model;
    QString text(length, QLatin1Char('x'));
    QList<MessageSegment> segments{MessageSegment::makeReasoning(QString(2000, QLatin1Char('r'))),
                                   MessageSegment::makeText(text)};
    model.setBlocks(ChatViewLogic::segmentBlocks(segments));
    for (auto _ : state) {
        text += QStringLiteral("abcd");
        segments[1] = MessageSegment::makeText(text);
        model.setBlocks(ChatViewLogic::segmentBlocks(segments));
    }
}
BENCHMARK(BM_LiveBlocksDelta)->Arg(100)->Arg(60'000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
