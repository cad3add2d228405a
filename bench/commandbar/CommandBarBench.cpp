// The command bar's two latency goals, on a real X server (run inside the
// test desktop: scripts/test-session.sh build/bench/commandbar/bench_commandbar):
//  - hotkey release → the bar mapped, painted and holding the keyboard focus
//    (goal: under 50 ms warm), over another program's focused window (as a
//    user meets it; argument 1) and over the bare desktop (argument 0). The
//    keys come from a second X client through XTest, as a keyboard would
//    send them.
//  - the LLM server's first byte → the first streamed character painted in
//    the bar (goal: under 16 ms). The server is a loopback SSE server in this
//    process that notes when it writes its first byte.
//  - a request sent while a suspended program owns the clipboard: submit →
//    the request at the server (nothing waits on that owner).
#include "DesktopBench.h"
#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Models/AppSettings.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/AppServices.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"
#include "platform/x11/X11Connection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <signal.h>

using namespace benchdesktop;

namespace {

// A store, the state and a bar controller in a private data folder.
struct Bar {
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<CommandBarController> controller;
    QString account;

    explicit Bar(std::function<quint32()> triggerTime = {})
    {
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        KelmPaths::resetForTesting();
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        appState = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        CommandBarController::Dependencies deps;
        deps.triggerTime = std::move(triggerTime);
        controller = std::make_unique<CommandBarController>(appState.get(), std::move(deps));
    }
    ~Bar()
    {
        controller.reset();
        if (!account.isEmpty()) {
            auto removing = KeychainManager::remove(account);
            QCoro::waitFor(std::move(removing));
        }
    }

    // A provider at the loopback server on `port` in the store, its key in
    // the Secret Service; false (the benchmark skipped) when the key cannot
    // be saved.
    bool useServer(benchmark::State& state, quint16 port)
    {
        ProviderConfig provider(ProviderType::custom, QStringLiteral("Bench"), QStringLiteral("m"),
                                QStringLiteral("http://127.0.0.1:%1/v1").arg(port), true);
        store->save(provider);
        account = RecordIdentity::uuidText(provider.id);
        auto saving = KeychainManager::save(account, QStringLiteral("bench-key"));
        if (QCoro::waitFor(std::move(saving))) {
            state.SkipWithError("the Secret Service is not available");
            return false;
        }
        return true;
    }
};

void BM_HotkeyReleaseToBarFocused(benchmark::State& state)
{
    std::optional<ForeignWindow> front;
    if (state.range(0)) {
        front.emplace();
        if (!front->focus()) {
            state.SkipWithError("another program's window could not be shown and focused");
            return;
        }
    }
    QTemporaryDir settings;
    GlobalShortcuts shortcuts(settings.filePath(QStringLiteral("kelm.conf")));
    Bar bar([&shortcuts] { return quint32(shortcuts.lastTriggerTime()); });
    const QString name = QStringLiteral("bench");
    shortcuts.declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    shortcuts.onKeyUp(name, [&] { bar.controller->showCommandBar(); });
    if (!shortcuts.isGrabbed(name)) {
        state.SkipWithError("Alt+Space could not be grabbed");
        return;
    }
    Keyboard keyboard;
    const quint8 alt = keyboard.code(XK_Alt_L), space = keyboard.code(XK_space);
    bool painted = false;
    auto shownAndFocused = [&] {
        CommandBarWindow* w = bar.controller->window();
        return w && painted && w->isExposed() && QGuiApplication::focusWindow() == w;
    };
    auto press = [&](QElapsedTimer& timer) {
        painted = false;
        if (front)
            front->focus();
        keyboard.send(XCB_KEY_PRESS, alt);
        keyboard.send(XCB_KEY_PRESS, space);
        keyboard.sync();
        pumpUntil([] { return false; }, 3);
        timer.start();
        keyboard.send(XCB_KEY_RELEASE, space);
        keyboard.flush();
        // The window is made by the handler: watch for its first frame.
        QMetaObject::Connection watch;
        pumpUntil([&] {
            if (!watch && bar.controller->window())
                watch = QObject::connect(bar.controller->window(), &QQuickWindow::frameSwapped, [&] { painted = true; });
            return shownAndFocused();
        });
        QObject::disconnect(watch);
        keyboard.send(XCB_KEY_RELEASE, alt);
        keyboard.sync();
    };
    auto hide = [&] {
        bar.controller->hideCommandBar();
        pumpUntil([&] { return !bar.controller->window()->isVisible(); });
        pumpUntil([] { return false; }, 30);
    };
    // Warm up: the QML engine and the view's types load on the first show.
    QElapsedTimer warm;
    press(warm);
    hide();

    for (auto _ : state) {
        QElapsedTimer timer;
        press(timer);
        const bool ok = shownAndFocused();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!ok) {
            state.SkipWithError("the bar did not come up with the focus");
            break;
        }
        hide();
    }
}
BENCHMARK(BM_HotkeyReleaseToBarFocused)
    ->ArgName("overAnotherWindow")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

QByteArray chunk(const QString& delta, const char* finish = nullptr)
{
    const QByteArray content = delta.isNull() ? QByteArray("{}") : "{\"content\":\"" + delta.toUtf8() + "\"}";
    const QByteArray reason = finish ? QByteArray("\"") + finish + "\"" : QByteArray("null");
    return "data: {\"id\":\"b\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":"
           + content + ",\"finish_reason\":" + reason + "}]}\n\n";
}

// Answers every request with a held SSE stream whose first byte the
// benchmark sends when it chooses.
class SseServer : public QTcpServer {
public:
    QList<QPointer<QTcpSocket>> waiting;
    SseServer()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray headers = buffer->left(end).toLower();
                    const qsizetype at = headers.indexOf("content-length:");
                    const int length = at < 0 ? 0 : headers.mid(at + 15, headers.indexOf('\r', at) - at - 15).trimmed().toInt();
                    if (buffer->size() < end + 4 + length)
                        return;
                    buffer->clear();
                    waiting.append(socket);
                });
            }
        });
    }
    // The first byte of the response: headers and the first delta together.
    void start(QTcpSocket* socket)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + chunk("H"));
        socket->flush();
    }
    void finish(QTcpSocket* socket)
    {
        socket->write(chunk(QStringLiteral("ello")) + chunk(QString(), "stop") + "data: [DONE]\n\n");
        socket->flush();
        socket->disconnectFromHost();
    }
};

void BM_FirstByteToFirstCharacterPainted(benchmark::State& state)
{
    Bar bar;
    SseServer server;
    if (!bar.useServer(state, server.serverPort()))
        return;
    bar.controller->showCommandBar();
    if (!pumpUntil([&] { return bar.controller->window() && bar.controller->window()->isExposed(); })) {
        state.SkipWithError("the bar did not show");
        return;
    }
    CommandBarWindow* window = bar.controller->window();
    CommandBarViewModel* viewModel = bar.controller->viewModel();
    bool paintedWithText = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        if (!viewModel->streamingText().isEmpty())
            paintedWithText = true;
    });

    for (auto _ : state) {
        state.PauseTiming();
        viewModel->resetChat();
        paintedWithText = false;
        server.waiting.clear();
        viewModel->setInputText(QStringLiteral("hi"));
        viewModel->submit();
        if (!pumpUntil([&] { return !server.waiting.isEmpty(); })) {
            state.SkipWithError("no request reached the server");
            break;
        }
        QTcpSocket* socket = server.waiting.takeFirst();
        // The bar has painted its waiting state; what follows is the stream.
        pumpUntil([] { return false; }, 50);
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        server.start(socket);
        pumpUntil([&] { return paintedWithText; });
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!paintedWithText) {
            state.SkipWithError("the first character was not painted");
            break;
        }
        server.finish(socket);
        pumpUntil([&] { return !viewModel->isStreaming(); });
    }
}
BENCHMARK(BM_FirstByteToFirstCharacterPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Submit → the request at the server while the program that owns the
// clipboard is suspended (SIGSTOP), with prompts that name the clipboard
// (argument 1) or not (0). Goal: nothing waits on that owner when no prompt
// names the clipboard, and no longer than its answer limit (500 ms) when one
// does; Qt's own read would wait seconds for each format it asks for.
void BM_SubmitToRequestWithASuspendedClipboardOwner(benchmark::State& state)
{
    const bool named = state.range(0) != 0;
    Bar bar;
    SseServer server;
    if (!bar.useServer(state, server.serverPort()))
        return;
    if (named) {
        AppSettings settings = AppSettings::makeDefault();
        settings.globalSystemPrompt = QStringLiteral("Clipboard: {{clipboardContent}}");
        bar.store->save(settings);
    }
    // xclip in the foreground owns the clipboard until it loses it.
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-i"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard")});
    owner.write("held by a suspended program");
    owner.closeWriteChannel();
    if (!owner.waitForStarted(5000)
        || !pumpUntil([] { return QGuiApplication::clipboard()->text() == QLatin1String("held by a suspended program"); })) {
        state.SkipWithError("xclip did not take the clipboard");
        return;
    }
    bar.controller->showCommandBar();
    if (!pumpUntil([&] { return bar.controller->window() && bar.controller->window()->isExposed(); })) {
        state.SkipWithError("the bar did not show");
        return;
    }
    CommandBarViewModel* viewModel = bar.controller->viewModel();
    ::kill(pid_t(owner.processId()), SIGSTOP);

    for (auto _ : state) {
        state.PauseTiming();
        viewModel->resetChat();
        server.waiting.clear();
        viewModel->setInputText(QStringLiteral("hi"));
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        viewModel->submit();
        const bool arrived = pumpUntil([&] { return !server.waiting.isEmpty(); }, 30000);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!arrived) {
            state.SkipWithError("no request reached the server");
            break;
        }
        QTcpSocket* socket = server.waiting.takeFirst();
        server.start(socket);
        server.finish(socket);
        pumpUntil([&] { return !viewModel->isStreaming(); });
    }
    ::kill(pid_t(owner.processId()), SIGCONT);
    owner.kill();
    owner.waitForFinished(2000);
}
BENCHMARK(BM_SubmitToRequestWithASuspendedClipboardOwner)
    ->ArgName("promptNamesTheClipboard")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return benchdesktop::runOnDesktop(argc, argv, registerCommandBarQmlTypes);
}
