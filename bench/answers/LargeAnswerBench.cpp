// Answers of any size and speed, in the windows as the user has them, on a
// real X server (run inside the test desktop:
// scripts/test-session.sh build/bench/answers/bench_answers). The answers
// come from a loopback server on a thread of its own.
//  - The whole command bar, view included, per delta while 10,000
//    one-character deltas stream in batches of 1,000: the first thousand and
//    the last thousand (goal: flat, under 0.5 ms per delta).
//  - The same through the chat-history window's chat pane.
//  - Answers of every shape written by the server all at once (10,000
//    one-character deltas, 50 MB in one event, a 2 MB line without a line
//    break, a 2 MB line of inline Markdown, a 25 MB list 5,000 deep, a
//    20,000-row table, one word of 8,000, 10,000 and 100,000 letters
//    without a space) or paced as a model writes (the long words), each
//    shown as the stored message and scrolled to its end, then followed by
//    a question that sends it all back: the longest stall of the interface
//    thread (goal: 250 ms), how long after the stream's end the answer is
//    stored, and memory growth.
//  - The same for reasoning of 20 KB, 100 KB and 2 MB streamed as a
//    thinking model sends it (deltas of about 100 characters, paced) before
//    a short answer, for tables of 100 and 1,000 columns by 30 rows, and for
//    a list of 100,000 items.
//  - 310,000 characters copied in another program (xclip) pasted into the
//    bar and into the chat window's composer: the longest stall of the
//    interface thread (goal: 250 ms).
//  - A chat's short answer saved while another chat's 50 MB turn is written
//    in the background: the longest stall of the interface thread until
//    both are stored (goal: 250 ms).
#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Memory/MemoryTrim.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"
#include "Features/ChatHistory/ChatHistoryQml.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/AppServices.h"
#include "platform/x11/X11Connection.h"

#include "DesktopBench.h"
#include "ResponsivenessProbe.h"
#include "StreamingSseServer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <numeric>

// The longest single event the interface thread handled, and the longest
// frame it prepared (an update request: polish and scene-graph sync), since
// the last reset; filled in by TimingApplication.
struct EventTimes {
    double longestEventMs = 0;
    double longestFrameMs = 0;
    void reset() { *this = {}; }
};
EventTimes g_eventTimes;

namespace {

bool pumpUntil(const std::function<bool()>& done, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    return done();
}

// The one-minute load average, for the rows' lines.
QByteArray loadNow()
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (!loadavg.open(QIODevice::ReadOnly))
        return "?";
    return loadavg.readLine().split(' ').value(0);
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// How far the interface thread falls behind, from construction on: the
// longest gap between ticks of a timer due every 4 ms, in wall time
// (`worstMs`, set back to 0 by the caller between phases), and the probe's
// longest wait of a posted event in the thread's own CPU time.
struct StallMeter {
    QElapsedTimer sinceTick;
    double worstMs = 0;
    QTimer tick;
    ResponsivenessProbe probe;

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
    void stop() { tick.stop(); }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;
};

// A data folder, store, state and a provider pointing at the loopback server
// (its key in the Secret Service).
struct Setup {
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;
    StreamingSseServer server;
    QString account;
    ProviderConfig provider{ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("m"), QString(), true};
    bool ok = false;

    Setup()
    {
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        KelmPaths::resetForTesting();
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        appState = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        provider.baseURL = server.baseUrl();
        // The chat's title is asked for beside the answers (at times just
        // before a follow-up): it gets its own answer, not theirs.
        server.answerAtOnce(SharedChatSession::titlePrompt.left(40).toUtf8(),
                            StreamingSseServer::textEvents({QStringLiteral("Bench chat")})
                                + StreamingSseServer::finishEvents());
        store->save(provider);
        account = RecordIdentity::uuidText(provider.id);
        auto saving = KeychainManager::save(account, QStringLiteral("bench-key"));
        ok = !QCoro::waitFor(std::move(saving));
    }
    ~Setup()
    {
        auto removing = KeychainManager::remove(account);
        QCoro::waitFor(std::move(removing));
    }
};

// Every Markdown view of a window (items with a block model).
QList<QQuickItem*> markdownViews(QQuickWindow* window)
{
    QList<QQuickItem*> out;
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->property("blockModel").isValid())
            out.append(item);
        pending += item->childItems();
    }
    return out;
}

// Whether some Markdown view of the window shows a text this long.
bool showsText(QQuickWindow* window, qsizetype length)
{
    for (QQuickItem* view : markdownViews(window)) {
        if (view->property("content").toString().size() == length)
            return true;
    }
    return false;
}

// Streams 10,000 one-character deltas in ten batches of 1,000 to a surface
// whose window is `window` and whose session is streaming; each batch is
// timed from its first byte to the first frame that shows all of it.
void streamBatches(benchmark::State& state, Setup& setup, QQuickWindow* window, SharedChatSession* session)
{
    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    QList<double> wallPerDelta;
    QList<double> cpuPerDelta;
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz ");
    for (int batch = 0; batch < 10; ++batch) {
        QStringList deltas;
        for (int i = 0; i < 1000; ++i)
            deltas.append(QString(letters.at((batch * 1000 + i) % letters.size())));
        const QByteArray events = StreamingSseServer::textEvents(deltas);
        const qsizetype expected = qsizetype(batch + 1) * 1000;
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        setup.server.write(events);
        int framesAtText = -1;
        const bool shown = pumpUntil([&] {
            if (framesAtText < 0 && showsText(window, expected))
                framesAtText = frames;
            return framesAtText >= 0 && frames > framesAtText;
        });
        if (!shown) {
            state.SkipWithError("a batch was not shown");
            return;
        }
        wallPerDelta.append(double(timer.nsecsElapsed()) / 1e6 / 1000);
        cpuPerDelta.append((threadCpuMs() - cpu) / 1000);
        pumpUntil([] { return false; }, 30);
    }
    setup.server.finish();
    pumpUntil([&] { return !session->isStreaming(); });
    state.counters["first_1000_ms_per_delta"] = wallPerDelta.first();
    state.counters["last_1000_ms_per_delta"] = wallPerDelta.last();
    state.counters["worst_ms_per_delta"] = *std::max_element(wallPerDelta.cbegin(), wallPerDelta.cend());
    state.counters["first_1000_cpu_ms_per_delta"] = cpuPerDelta.first();
    state.counters["last_1000_cpu_ms_per_delta"] = cpuPerDelta.last();
    state.SetIterationTime(std::accumulate(wallPerDelta.cbegin(), wallPerDelta.cend(), 0.0) / wallPerDelta.size() / 1000);
}

// Opens the bar and asks a question; the view model once the request has
// reached the server, else nothing (the benchmark is skipped with the reason).
CommandBarViewModel* askInTheBar(benchmark::State& state, Setup& setup, CommandBarController& controller)
{
    if (!setup.ok) {
        state.SkipWithError("the Secret Service is not available");
        return nullptr;
    }
    controller.showCommandBar();
    if (!pumpUntil([&] { return controller.window() && controller.window()->isExposed(); })) {
        state.SkipWithError("the bar did not show");
        return nullptr;
    }
    CommandBarViewModel* viewModel = controller.viewModel();
    viewModel->setInputText(QStringLiteral("go"));
    viewModel->submit();
    if (!setup.server.waitForRequests(1)) {
        state.SkipWithError("no request reached the server");
        return nullptr;
    }
    return viewModel;
}

void BM_BarWindowPerDelta(benchmark::State& state)
{
    for (auto _ : state) {
        Setup setup;
        CommandBarController controller(setup.appState.get());
        CommandBarViewModel* viewModel = askInTheBar(state, setup, controller);
        if (!viewModel)
            return;
        streamBatches(state, setup, controller.window(), viewModel->session());
    }
}
BENCHMARK(BM_BarWindowPerDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChatWindowPerDelta(benchmark::State& state)
{
    for (auto _ : state) {
        Setup setup;
        if (!setup.ok) {
            state.SkipWithError("the Secret Service is not available");
            return;
        }
        ChatHistoryViewModel history(setup.appState.get());
        QQuickView view;
        view.rootContext()->setContextProperty(QStringLiteral("theHistory"), &history);
        view.resize(1000, 700);
        QQmlComponent component(view.engine());
        component.setData("import QtQuick\nimport \"qrc:/Features/ChatHistory\"\nChatHistoryView { viewModel: theHistory }",
                          QUrl(QStringLiteral("qrc:/Features/ChatHistory/BenchHost.qml")));
        auto* root = qobject_cast<QQuickItem*>(component.create(view.rootContext()));
        if (!root) {
            state.SkipWithError(qPrintable(component.errorString()));
            return;
        }
        root->setParentItem(view.contentItem());
        root->setSize(QSizeF(1000, 700));
        view.show();
        history.appear();
        if (!pumpUntil([&] { return view.isExposed(); })) {
            state.SkipWithError("the window did not show");
            return;
        }
        ChatWindowViewModel* chat = history.chat();
        chat->setSelectedProviderID(setup.provider.id);
        chat->setInputText(QStringLiteral("go"));
        chat->sendMessage();
        if (!setup.server.waitForRequests(1)) {
            state.SkipWithError("no request reached the server");
            return;
        }
        streamBatches(state, setup, &view, chat->session());
        delete root;
    }
}
BENCHMARK(BM_ChatWindowPerDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The answers of every shape the interface must take without a stall, each
// written by the server all at once (the harshest arrival), or paced: a
// piece of that many bytes every 16 ms.
struct AnswerShape {
    const char* name;
    QByteArray (*events)();
    int pacedPiece = 0;
};

QByteArray oneCharacterDeltas()
{
    QStringList deltas;
    const QString letters = QStringLiteral("abcdefghij klmnopqrstuvwxyz.\n");
    for (int i = 0; i < 10000; ++i)
        deltas.append(QString(letters.at(i % letters.size())));
    return StreamingSseServer::textEvents(deltas);
}

QByteArray fiftyMegabytesInOneEvent()
{
    // Paragraphs of prose, 50 MB, as the text of a single event.
    const QString paragraph = QStringLiteral("The quick brown fox jumps over the lazy dog. ").repeated(20) + QStringLiteral("\n\n");
    return StreamingSseServer::textEvents({paragraph.repeated(50 * 1024 * 1024 / paragraph.size())});
}

QByteArray twoMegabyteLine()
{
    QStringList deltas{QStringLiteral("Here it is:\n\n")};
    const QString piece = QStringLiteral("0123456789abcdef").repeated(128);
    for (int i = 0; i < 1024; ++i)
        deltas.append(piece);
    deltas.append(QStringLiteral("\n\nDone.\n"));
    return StreamingSseServer::textEvents(deltas);
}

QByteArray twoMegabyteMarkdownLine()
{
    // One line of inline formatting: emphasis, code, links.
    QStringList deltas{QStringLiteral("Here it is:\n\n")};
    const QString piece = QStringLiteral("**bold** and _slanted_ with `code` and a [link](https://example.com/a) ");
    const QString chunk = piece.repeated(2048 / piece.size());
    for (qsizetype size = 0; size < 2 * 1024 * 1024; size += chunk.size())
        deltas.append(chunk);
    deltas.append(QStringLiteral("\n\nDone.\n"));
    return StreamingSseServer::textEvents(deltas);
}

QByteArray deepList()
{
    // 5,000 levels, every one indented two more spaces (25 MB), of which all
    // but the first levels are plain text.
    QStringList deltas{QStringLiteral("Nested:\n\n")};
    for (int i = 0; i < 5000; ++i)
        deltas.append(QString(i * 2, QLatin1Char(' ')) + QStringLiteral("- level %1\n").arg(i));
    return StreamingSseServer::textEvents(deltas);
}

QByteArray table()
{
    QStringList deltas{QStringLiteral("Here is the data you asked for:\n\n"),
                       QStringLiteral("| # | Name | Value | Unit |\n|---:|:---|---:|:---|\n")};
    for (int i = 0; i < 20000; ++i)
        deltas.append(QStringLiteral("| %1 | sample %1 | %2 | kg |\n").arg(i).arg(i * 37 % 1000));
    deltas.append(QStringLiteral("\nThat is every row.\n"));
    return StreamingSseServer::textEvents(deltas);
}

QByteArray fiftyMegabytesInDeltas()
{
    const QString paragraph = QStringLiteral("The quick brown fox jumps over the lazy dog. ").repeated(20) + QStringLiteral("\n\n");
    QStringList deltas;
    for (qsizetype size = 0; size < 50 * 1024 * 1024; size += paragraph.size())
        deltas.append(paragraph);
    return StreamingSseServer::textEvents(deltas);
}

// One word of `letters` letters without a space (a hash list, a base64
// blob), in one delta or in deltas of ten letters.
QString longWord(int letters)
{
    return QStringLiteral("abcdefghij").repeated(letters / 10);
}

template <int letters>
QByteArray longWordInOnePiece()
{
    return StreamingSseServer::textEvents({longWord(letters)});
}

template <int letters>
QByteArray longWordInDeltas()
{
    const QString word = longWord(letters);
    QStringList deltas;
    for (qsizetype at = 0; at < word.size(); at += 10)
        deltas.append(word.mid(at, 10));
    return StreamingSseServer::textEvents(deltas);
}

// Reasoning as a thinking model streams it: `bytes` of lines of prose in
// deltas of about 100 characters, then a short answer.
QByteArray reasoningEvent(const QString& delta)
{
    const QJsonObject chunk{
        {QStringLiteral("id"), QStringLiteral("answer")},
        {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
        {QStringLiteral("model"), QStringLiteral("m")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("reasoning_content"), delta}}},
                                {QStringLiteral("finish_reason"), QJsonValue()}}}},
    };
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

template <int kilobytes>
QByteArray reasoningThenAnswer()
{
    const QString line = QStringLiteral("Let me check the second case again: if the list is empty, the loop never runs, so ");
    QByteArray events;
    qsizetype size = 0;
    for (int i = 0; size < qsizetype(kilobytes) * 1024; ++i) {
        const QString delta = line + (i % 3 == 2 ? QStringLiteral("the total stays zero.\n") : QStringLiteral("fine. "));
        events += reasoningEvent(delta);
        size += delta.size();
    }
    return events + StreamingSseServer::textEvents({QStringLiteral("The answer is 42.")});
}

// A table `columns` wide and 30 rows long, of short cells (each line stays
// within the Markdown budget's line length).
template <int columns>
QByteArray wideTable()
{
    QString header = QStringLiteral("|");
    QString rule = QStringLiteral("|");
    for (int c = 0; c < columns; ++c) {
        header += QStringLiteral(" h%1 |").arg(c);
        rule += QStringLiteral("--|");
    }
    QStringList deltas{QStringLiteral("Here is the data:\n\n"), header + QLatin1Char('\n') + rule + QLatin1Char('\n')};
    for (int r = 0; r < 30; ++r) {
        QString row = QStringLiteral("|");
        for (int c = 0; c < columns; ++c)
            row += QStringLiteral(" %1 |").arg((r * 7 + c) % 100);
        deltas.append(row + QLatin1Char('\n'));
    }
    deltas.append(QStringLiteral("\nThat is all.\n"));
    return StreamingSseServer::textEvents(deltas);
}

QByteArray longList()
{
    QStringList deltas{QStringLiteral("Every entry:\n\n")};
    for (int i = 0; i < 100000; ++i)
        deltas.append(QStringLiteral("- entry %1 of the list\n").arg(i));
    deltas.append(QStringLiteral("\nThat is every entry.\n"));
    return StreamingSseServer::textEvents(deltas);
}

const AnswerShape kShapes[] = {
    {"BM_TenThousandDeltasAtOnce", &oneCharacterDeltas},
    {"BM_FiftyMegabytesInOneEvent", &fiftyMegabytesInOneEvent},
    {"BM_FiftyMegabytesInDeltas", &fiftyMegabytesInDeltas},
    {"BM_TwoMegabyteLine", &twoMegabyteLine},
    {"BM_TwoMegabyteMarkdownLine", &twoMegabyteMarkdownLine},
    {"BM_DeepListInTheBar", &deepList},
    {"BM_TableAnswerInTheBar", &table},
    {"BM_LongWord8000InOnePiece", &longWordInOnePiece<8000>},
    {"BM_LongWord10000InOnePiece", &longWordInOnePiece<10000>},
    {"BM_LongWord100000InOnePiece", &longWordInOnePiece<100000>},
    {"BM_LongWord8000Paced", &longWordInDeltas<8000>, 4096},
    {"BM_LongWord10000Paced", &longWordInDeltas<10000>, 4096},
    {"BM_LongWord100000Paced", &longWordInDeltas<100000>, 4096},
    {"BM_Reasoning20KB", &reasoningThenAnswer<20>, 32768},
    {"BM_Reasoning100KB", &reasoningThenAnswer<100>, 32768},
    {"BM_Reasoning2MB", &reasoningThenAnswer<2048>, 32768},
    {"BM_Table100Columns", &wideTable<100>},
    {"BM_Table1000Columns", &wideTable<1000>},
    {"BM_List100000Rows", &longList},
};

// The whole answer arrives at once; then the stored answer is scrolled to
// its end. Reported: the longest stall of the interface thread (how late a
// timer due every 4 ms came, in wall time, and the longest an event posted
// every 20 ms waited in the thread's own CPU time, which a loaded machine
// does not inflate), the longest single event and frame, how long after the
// stream's end the answer was stored, and memory.
void BM_AnswerInTheBar(benchmark::State& state)
{
    const AnswerShape& shape = kShapes[state.range(0)];
    // Made before the question: the server answers at once.
    const QByteArray events = shape.events();
    for (auto _ : state) {
        Setup setup;
        CommandBarController controller(setup.appState.get());
        CommandBarViewModel* viewModel = askInTheBar(state, setup, controller);
        if (!viewModel)
            return;
        pumpUntil([] { return false; }, 200);
        const qint64 before = residentMemory();
        resetPeakMemory();

        StallMeter stalls;

        QElapsedTimer timer;
        timer.start();
        g_eventTimes.reset();
        if (shape.pacedPiece > 0)
            setup.server.writePaced(events, shape.pacedPiece, 16);
        else
            setup.server.write(events);
        setup.server.finish();
        SharedChatSession* session = viewModel->session();
        const bool done = pumpUntil([&] { return !viewModel->isStreaming(); }, 300000);
        const double streamMs = double(timer.nsecsElapsed()) / 1e6;
        const bool stored = pumpUntil([&] { return session->activeConversation().has_value(); }, 300000);
        const double storedAfterMs = double(timer.nsecsElapsed()) / 1e6 - streamMs;
        const qsizetype length = done && !session->messages().isEmpty() ? session->messages().last().content.size() : -1;
        const bool shown = pumpUntil([&] { return showsText(controller.window(), length); }, 60000);
        pumpUntil([] { return false; }, 300);
        const double streamStall = stalls.worstMs;
        const double streamCpuStall = stalls.probe.worstCpuMs();
        const EventTimes streamEvents = g_eventTimes;
        g_eventTimes.reset();
        stalls.probe.reset();

        // Down to the end of the stored answer.
        QQuickItem* scroller = nullptr;
        QList<QQuickItem*> pending{controller.window()->contentItem()};
        while (!pending.isEmpty() && !scroller) {
            QQuickItem* item = pending.takeFirst();
            if (item->inherits("QQuickFlickable") && item->property("contentHeight").toReal() > item->height())
                scroller = item;
            pending += item->childItems();
        }
        stalls.worstMs = 0;
        if (scroller) {
            for (int step = 1; step <= 10; ++step) {
                scroller->setProperty("contentY", (scroller->property("contentHeight").toReal() - scroller->height()) * step / 10);
                pumpUntil([] { return false; }, 40);
            }
        }
        const double scrollStall = stalls.worstMs;
        const EventTimes scrollEvents = g_eventTimes;

        // A follow-up question: the whole conversation goes out again.
        stalls.worstMs = 0;
        viewModel->setInputText(QStringLiteral("Shorter, please"));
        viewModel->submit();
        const bool followedUp = setup.server.waitForRequests(2, 120000);
        setup.server.write(StreamingSseServer::textEvents({QStringLiteral("Fine.")}));
        setup.server.finish();
        pumpUntil([&] { return !viewModel->isStreaming(); }, 60000);
        pumpUntil([] { return false; }, 100);
        const double followUpStall = stalls.worstMs;
        stalls.stop();
        const double stall = std::max({streamStall, scrollStall, followUpStall});
        const double cpuStall = std::max(streamCpuStall, stalls.probe.worstCpuMs());
        state.SetIterationTime(streamMs / 1000);
        state.counters["stall_ms"] = stall;
        state.counters["stall_cpu_ms"] = cpuStall;
        state.counters["longest_loop_gap_follow_up_ms"] = followUpStall;
        state.counters["stream_ms"] = streamMs;
        state.counters["stored_after_end_ms"] = storedAfterMs;
        state.counters["longest_event_streaming_ms"] = streamEvents.longestEventMs;
        state.counters["longest_frame_streaming_ms"] = streamEvents.longestFrameMs;
        state.counters["longest_loop_gap_streaming_ms"] = streamStall;
        state.counters["longest_event_scrolling_ms"] = scrollEvents.longestEventMs;
        state.counters["longest_loop_gap_scrolling_ms"] = scrollStall;
        state.counters["memory_growth_MB"] = double(residentMemory() - before) / 1e6;
        state.counters["peak_memory_growth_MB"] = double(peakMemory() - before) / 1e6;
        state.counters["answer_MB"] = double(events.size()) / 1e6;
        std::fprintf(stderr,
                     "%-28s longest interface stall %7.1f ms wall, %7.1f ms of its CPU; stored %6.0f ms after the end; load %s\n",
                     shape.name, stall, cpuStall, storedAfterMs, loadNow().constData());
        if (!done)
            state.SkipWithError("the answer did not finish");
        else if (!stored)
            state.SkipWithError("the answer was not stored");
        else if (!shown)
            state.SkipWithError("the stored answer was not shown in full");
        else if (!followedUp)
            state.SkipWithError("the follow-up question did not reach the server");
    }
}

// Two chats (the bar and a chat window, say): the first is answered 50 MB,
// whose turn the store's worker writes; while it does, the second is
// answered a few words and saved. Reported: the longest stall of the
// interface thread from the first answer's end until both are stored, and
// when each was stored.
void BM_ShortSaveDuringLargeBackgroundSave(benchmark::State& state)
{
    const QByteArray large = fiftyMegabytesInOneEvent();
    for (auto _ : state) {
        Setup setup;
        if (!setup.ok) {
            state.SkipWithError("the Secret Service is not available");
            return;
        }
        SharedChatSession first(setup.appState.get());
        SharedChatSession second(setup.appState.get());
        auto ask = [&](SharedChatSession& session, const QString& question, bool* done) {
            session.appendMessage(ChatMessage(MessageRole::user, question));
            session.startStreaming(
                std::nullopt, setup.provider.id, llm::CallSettings(), std::nullopt,
                [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); }, [done] { *done = true; });
        };
        bool firstDone = false;
        bool secondDone = false;
        ask(first, QStringLiteral("go"), &firstDone);
        if (!setup.server.waitForRequests(1)) {
            state.SkipWithError("no request reached the server");
            return;
        }
        setup.server.write(large);
        setup.server.finish();
        const bool streamed = pumpUntil([&] { return !first.isStreaming(); }, 300000);

        StallMeter stalls;
        QElapsedTimer timer;
        timer.start();
        double firstStoredMs = -1;
        double secondStoredMs = -1;
        QObject::connect(&first, &SharedChatSession::activeConversationChanged, [&] { firstStoredMs = timer.nsecsElapsed() / 1e6; });
        QObject::connect(&second, &SharedChatSession::activeConversationChanged, [&] { secondStoredMs = timer.nsecsElapsed() / 1e6; });

        // The second question once the worker writes the first turn.
        const bool writing = pumpUntil([&] { return setup.store->writingInBackground() || firstDone; }, 300000);
        const bool duringWrite = setup.store->writingInBackground();
        ask(second, QStringLiteral("Briefly"), &secondDone);
        const bool asked = setup.server.waitForRequests(2, 120000);
        setup.server.write(StreamingSseServer::textEvents({QStringLiteral("Fine.")}));
        setup.server.finish();
        const bool stored = pumpUntil([&] { return firstDone && secondDone; }, 300000);
        pumpUntil([] { return false; }, 100);
        stalls.stop();

        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        state.counters["stall_ms"] = stalls.worstMs;
        state.counters["stall_cpu_ms"] = stalls.probe.worstCpuMs();
        state.counters["large_stored_ms"] = firstStoredMs;
        state.counters["short_stored_ms"] = secondStoredMs;
        std::fprintf(stderr,
                     "%-28s longest interface stall %7.1f ms wall, %7.1f ms of its CPU; short stored at %6.0f ms, "
                     "large at %6.0f ms; load %s\n",
                     "BM_ShortSaveDuringLargeSave", stalls.worstMs, stalls.probe.worstCpuMs(), secondStoredMs,
                     firstStoredMs, loadNow().constData());
        if (!streamed || !writing)
            state.SkipWithError("the large answer did not finish");
        else if (!duringWrite)
            state.SkipWithError("the large turn was stored before the short one was asked");
        else if (!asked)
            state.SkipWithError("the short question did not reach the server");
        else if (!stored)
            state.SkipWithError("the answers were not stored");
    }
}
BENCHMARK(BM_ShortSaveDuringLargeBackgroundSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// 310,000 characters of a document, in lines, as a user copies it.
QString largePaste()
{
    const QString line = QStringLiteral("The committee reviewed the figures for the third quarter and found them in order.\n");
    QString text = line.repeated(310000 / line.size() + 1);
    text.truncate(310000);
    return text;
}

// The item of `root` (or below it) with that object name.
QQuickItem* itemNamed(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == name)
            return item;
        pending += item->childItems();
    }
    return nullptr;
}

// Pastes the clipboard's large text into `input` (as Ctrl+V does) and lets
// the window settle; reports the longest stall of the interface thread.
void pasteInto(benchmark::State& state, const char* name, QQuickItem* input, const std::function<qsizetype()>& heldLength)
{
    const QString text = largePaste();
    // Copied in another program (xclip holds it), as users copy: Qt then
    // reads it from that program through the X server.
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-quiet")});
    if (!owner.waitForStarted()) {
        state.SkipWithError("xclip did not start");
        return;
    }
    owner.write(text.toUtf8());
    owner.closeWriteChannel();
    if (!pumpUntil([] { return !QGuiApplication::clipboard()->ownsClipboard()
                               && QGuiApplication::clipboard()->text().size() > 1000; })) {
        state.SkipWithError("xclip did not take the clipboard");
        return;
    }
    input->forceActiveFocus();
    pumpUntil([] { return false; }, 300);
    StallMeter stalls;
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(input, "paste");
    const bool held = pumpUntil([&] { return heldLength() >= text.size() - text.count(QLatin1Char('\n')); }, 60000);
    const double pastedMs = double(timer.nsecsElapsed()) / 1e6;
    pumpUntil([] { return false; }, 1000);
    stalls.stop();
    owner.kill();
    owner.waitForFinished();
    state.SetIterationTime(pastedMs / 1000);
    state.counters["stall_ms"] = stalls.worstMs;
    state.counters["stall_cpu_ms"] = stalls.probe.worstCpuMs();
    std::fprintf(stderr, "%-28s longest interface stall %7.1f ms wall, %7.1f ms of its CPU; load %s\n", name,
                 stalls.worstMs, stalls.probe.worstCpuMs(), loadNow().constData());
    if (!held)
        state.SkipWithError("the pasted text did not reach the input");
}

void BM_PasteIntoTheBar(benchmark::State& state)
{
    for (auto _ : state) {
        Setup setup;
        CommandBarController controller(setup.appState.get());
        controller.showCommandBar();
        if (!pumpUntil([&] { return controller.window() && controller.window()->isExposed(); })) {
            state.SkipWithError("the bar did not show");
            return;
        }
        QQuickItem* input = itemNamed(controller.window()->contentItem(), QStringLiteral("commandInput"));
        if (!input) {
            state.SkipWithError("no input in the bar");
            return;
        }
        CommandBarViewModel* viewModel = controller.viewModel();
        pasteInto(state, "BM_PasteIntoTheBar", input, [&] { return viewModel->inputText().size(); });
    }
}
BENCHMARK(BM_PasteIntoTheBar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PasteIntoTheComposer(benchmark::State& state)
{
    for (auto _ : state) {
        Setup setup;
        ChatHistoryViewModel history(setup.appState.get());
        QQuickView view;
        view.rootContext()->setContextProperty(QStringLiteral("theHistory"), &history);
        view.resize(1000, 700);
        QQmlComponent component(view.engine());
        component.setData("import QtQuick\nimport \"qrc:/Features/ChatHistory\"\nChatHistoryView { viewModel: theHistory }",
                          QUrl(QStringLiteral("qrc:/Features/ChatHistory/BenchHost.qml")));
        std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create(view.rootContext())));
        if (!root) {
            state.SkipWithError(qPrintable(component.errorString()));
            return;
        }
        root->setParentItem(view.contentItem());
        root->setSize(QSizeF(1000, 700));
        view.show();
        history.appear();
        if (!pumpUntil([&] { return view.isExposed(); })) {
            state.SkipWithError("the window did not show");
            return;
        }
        QQuickItem* input = itemNamed(root.get(), QStringLiteral("chatInput"));
        if (!input) {
            state.SkipWithError("no composer in the chat window");
            return;
        }
        ChatWindowViewModel* chat = history.chat();
        pasteInto(state, "BM_PasteIntoTheComposer", input, [&] { return chat->inputText().size(); });
    }
}
BENCHMARK(BM_PasteIntoTheComposer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void registerAnswerShapes()
{
    for (int i = 0; i < int(std::size(kShapes)); ++i) {
        benchmark::RegisterBenchmark(kShapes[i].name, BM_AnswerInTheBar)
            ->Arg(i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

} // namespace

// Times every event the interface thread handles (g_eventTimes); with
// KELM_BENCH_STALLS set, the ones over 40 ms of the thread's CPU are printed (what stalled it,
// for looking into a slow run).
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        // Other threads' events (the network's, QML's loader) are theirs.
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = m_depth == 0 && m_report ? threadCpuMs() : 0;
        const int type = event->type();
        const QString what = m_report ? QString::fromLatin1(receiver->metaObject()->className()) + QLatin1Char('/')
                                            + receiver->objectName()
                                      : QString();
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (type == QEvent::UpdateRequest)
            g_eventTimes.longestFrameMs = std::max(g_eventTimes.longestFrameMs, ms);
        if (m_depth == 0) {
            g_eventTimes.longestEventMs = std::max(g_eventTimes.longestEventMs, ms);
            const double cpu = m_report ? threadCpuMs() - cpuBefore : 0;
            if (cpu > 40 && m_report)
                std::fprintf(stderr, "stall %.1f ms (%.1f ms CPU): event %d to %s\n", ms, cpu, type, qPrintable(what));
        }
        return result;
    }
    bool m_report = qEnvironmentVariableIsSet("KELM_BENCH_STALLS");
    int m_depth = 0;
};

int main(int argc, char** argv)
{
    // The allocator as Kelm sets it up: long answers' buffers are mappings
    // of their own, which grow without being copied.
    MemoryTrim::configureAllocator();
    TimingApplication app(argc, argv);
    if (!X11::isAvailable()) {
        std::fprintf(stderr, "needs an X server (run it through scripts/test-session.sh)\n");
        return 0;
    }
    // Kelm's windows draw with Qt Quick's software renderer (on the
    // interface thread); the benchmarks draw the same way.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    registerCommandBarQmlTypes();
    registerChatHistoryQmlTypes();
    registerAnswerShapes();
    benchmark::Initialize(&argc, argv);
    benchdesktop::runReportingLoad();
    benchmark::Shutdown();
    return 0;
}
