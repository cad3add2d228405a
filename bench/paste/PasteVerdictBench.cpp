// A replace over a GTK program, mousepad, on the test desktop:
//  - the read of its focused text (the paste's verdict reads it before the
//    keys and after the fetch), and whether it answered;
//  - a replace command's shortcut (released through XTest, as a keyboard
//    would) → the paste's verdict: the selection read, the loopback model's
//    answer, the paste and its verdict. The answer comes at once, so the
//    time is Kelm's and mousepad's.
// Figures are printed with the load average.
#include "DesktopBench.h"
#include "FakeLlmServer.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Models/Command.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/AppServices.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/TextInsertion/PasteInsertion.h"
#include "Features/TextInsertion/PasteVerification.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"

#include <benchmark/benchmark.h>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <X11/keysym.h>

using namespace benchdesktop;

namespace {

// mousepad showing a file of a few lines, in front with the focus.
class Mousepad {
public:
    // Any early return leaves m_ready false, so callers must check isReady() before using the
    // window or the pid.
    Mousepad()
    {
        const QString path = m_dir.filePath(QStringLiteral("notes.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        // The misspelt first line is what the replace benchmark selects and has corrected.
        file.write("teh first line\nsecond line\nthird line\n");
        file.close();
        m_process.start(QStringLiteral("mousepad"), {path});
        if (!m_process.waitForStarted(5000))
            return;
        // A started process has no window yet. This waits up to 20 seconds for the front window to
        // belong to this process, and remembers it for focus().
        m_ready = pumpUntil([&] {
            const auto front = DesktopApplications::frontmost();
            if (front && front->pid == m_process.processId())
                m_window = front->window;
            return m_window != 0;
        }, 20000);
        // Its document reaches the accessibility bus a little after the window.
        pumpUntil([] { return false; }, 1000);
    }
    // Waiting after the kill lets the process end before its QProcess is destroyed.
    ~Mousepad()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool isReady() const { return m_ready; }
    qint32 pid() const { return qint32(m_process.processId()); }
    // Brings its window back to the front with the focus.
    bool focus()
    {
        // Activation is a request to the window manager, so success is judged by the window
        // actually coming to the front within 5 seconds.
        DesktopApplications::activateWindow(m_window);
        return pumpUntil([&] {
            const auto front = DesktopApplications::frontmost();
            return front && front->window == m_window;
        }, 5000);
    }

private:
    // Members are destroyed in reverse order, so the folder with the open file goes after the
    // process that uses it.
    QTemporaryDir m_dir;
    QProcess m_process;
    X11::Window m_window = 0;
    bool m_ready = false;
};

// Runs an event loop until the task has finished, so the synchronous benchmark code can use
// coroutines while Qt events are still handled.
template <typename T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

void BM_GtkFocusedTextRead(benchmark::State& state)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty()) {
        state.SkipWithError("mousepad is not installed (scripts/deps.sh installs it)");
        return;
    }
    Mousepad mousepad;
    if (!mousepad.isReady()) {
        state.SkipWithError("mousepad did not come to the front");
        return;
    }
    // Totals over the 20 iterations, not averages. They show whether the measured times come from
    // real answers or from reads that went unanswered.
    int answered = 0, unanswered = 0;
    for (auto _ : state) {
        const FocusedTextState read =
            await(PasteVerification::readFocusedText(mousepad.pid(), PasteInsertion::focusReadLimit));
        answered += read.read ? 1 : 0;
        unanswered += read.unanswered ? 1 : 0;
    }
    state.counters["answered"] = answered;
    state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_GtkFocusedTextRead)->Unit(benchmark::kMillisecond)->Iterations(20);

// Sets up a private data folder, a loopback model and the app's own controller, then drives them
// with synthetic keys. Objects are declared so that each one outlives those that refer to it: the
// folder and server come first, then the store, the app state, the shortcuts and the controller.
void BM_ShortcutToReplaceVerdict(benchmark::State& state)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty()) {
        state.SkipWithError("mousepad is not installed (scripts/deps.sh installs it)");
        return;
    }
    QTemporaryDir dataHome;
    // Has to come before the path reset and before the store and app state are made, so that the
    // bench works on the temporary folder and not on the user's data.
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    KelmPaths::resetForTesting();
    FakeLlmServer server;
    if (!server.listen()) {
        state.SkipWithError("the loopback server could not listen");
        return;
    }
    // The corrected form of mousepad's first line, so a successful run replaces "teh first line"
    // with "the first line".
    server.setFallback(FakeLlmScripts::openAiText({QStringLiteral("the first line")}));
    std::unique_ptr<ModelStore> store = ModelStore::open(dataHome.filePath(QStringLiteral("KelmData.sqlite")));
    ProviderConfig provider(ProviderType::custom, QStringLiteral("Bench"), QStringLiteral("m"), server.baseUrl(), true);
    store->save(provider);
    // The secret is filed under the provider's id, so the same account name is needed to remove it
    // at the end.
    const QString account = RecordIdentity::uuidText(provider.id);
    // A result that tests true means that saving failed.
    if (await(KeychainManager::save(account, QStringLiteral("bench-key")))) {
        state.SkipWithError("the Secret Service is not available");
        return;
    }
    Command command(QStringLiteral("Fix"), QStringLiteral("Fix: {{selectedText}}"), OutputMode::replaceText);
    store->save(command);
    AppState appState(AppServices::make(dataHome.filePath(QStringLiteral("kelm.conf"))));
    appState.setModelContainer(store.get());
    GlobalShortcuts shortcuts(dataHome.filePath(QStringLiteral("shortcuts.conf")));
    CommandBarController::Dependencies deps;
    // Holds a reference to shortcuts, which is declared before the controller and therefore
    // destroyed after it.
    deps.triggerTime = [&shortcuts] { return quint32(shortcuts.lastTriggerTime()); };
    CommandBarController controller(&appState, std::move(deps));
    const QString name = QStringLiteral("replace");
    shortcuts.declare(name, KeySymbols::parse(QStringLiteral("Ctrl+Alt+R")));
    // The command starts on release of the shortcut, which is why the timer below starts between
    // the presses and the releases.
    shortcuts.onKeyUp(name, [&] { controller.showCommandBarForCommand(command); });
    // Empty means no verdict yet, which the wait below must tell apart from a verdict of false.
    std::optional<bool> verdict;
    QObject::connect(&controller, &CommandBarController::commandRunFinished,
                     [&](const QString&, bool pasted) { verdict = pasted; });

    Mousepad mousepad;
    // From here on the bench key is in the keychain, so this exit removes it too, as the end of
    // the function does.
    if (!mousepad.isReady() || !shortcuts.isGrabbed(name)) {
        state.SkipWithError("mousepad did not come to the front, or Ctrl+Alt+R could not be grabbed");
        await(KeychainManager::remove(account));
        return;
    }
    Keyboard keyboard;
    const quint8 ctrl = keyboard.code(XK_Control_L), alt = keyboard.code(XK_Alt_L), shift = keyboard.code(XK_Shift_L);
    const quint8 home = keyboard.code(XK_Home), end = keyboard.code(XK_End), r = keyboard.code(XK_r);
    // Presses the modifiers, taps the key while they are held, then releases them. The sync at the
    // end has the X server process the events before the next step.
    const auto tap = [&](std::initializer_list<quint8> modifiers, quint8 key) {
        for (quint8 m : modifiers)
            keyboard.send(XCB_KEY_PRESS, m);
        keyboard.send(XCB_KEY_PRESS, key);
        keyboard.send(XCB_KEY_RELEASE, key);
        for (quint8 m : modifiers)
            keyboard.send(XCB_KEY_RELEASE, m);
        keyboard.sync();
    };
    int pasted = 0;
    for (auto _ : state) {
        // The first line selected, as the user would.
        if (!mousepad.focus()) {
            state.SkipWithError("mousepad did not come back to the front");
            break;
        }
        // Ctrl+Home goes to the start of the document and Shift+End selects to the end of the
        // line. From the second iteration on, the selected line is already the corrected one and
        // is replaced by the same text.
        tap({ctrl}, home);
        tap({shift}, end);
        // The condition is never true, so this is a fixed pause of 100 ms in which the selection
        // can settle while events are handled.
        pumpUntil([] { return false; }, 100);
        // Cleared before the keys go out, as the verdict of the previous iteration would end the
        // wait at once.
        verdict.reset();
        keyboard.send(XCB_KEY_PRESS, ctrl);
        keyboard.send(XCB_KEY_PRESS, alt);
        keyboard.send(XCB_KEY_PRESS, r);
        // The presses are delivered before the timer starts, so only the releases and what follows
        // them are timed.
        keyboard.sync();
        QElapsedTimer timer;
        timer.start();
        keyboard.send(XCB_KEY_RELEASE, r);
        keyboard.send(XCB_KEY_RELEASE, alt);
        keyboard.send(XCB_KEY_RELEASE, ctrl);
        keyboard.flush();
        pumpUntil([&] { return verdict.has_value(); }, 15000);
        // UseManualTime takes the duration from here, in seconds: 250,000,000 ns becomes 0.25.
        // Focusing, selecting and the pauses are therefore left out.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!verdict) {
            state.SkipWithError("no verdict within 15 s");
            break;
        }
        // Counts verdicts that confirmed the paste, to be read against the 10 iterations. A false
        // verdict still contributes its time.
        pasted += *verdict ? 1 : 0;
        // Hides the bar and waits 300 ms, so that the next iteration can bring mousepad back to
        // the front. Neither is timed.
        controller.hideCommandBar();
        pumpUntil([] { return false; }, 300);
    }
    state.counters["pasted"] = pasted;
    await(KeychainManager::remove(account));
}
BENCHMARK(BM_ShortcutToReplaceVerdict)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    return benchdesktop::runOnDesktop(argc, argv, registerCommandBarQmlTypes);
}
