// Importing a bundle of 20,000 commands that all carry the name of a stored
// command ("Summarize"), in the Commands pane of a real settings window on
// a real X server (run inside the test desktop:
// scripts/test-session.sh build/bench/commands/bench_command_import): the
// review (the file read, every command named, the sheet shown) and the
// import (stored in one transaction, the pane listing them). Reported: the
// longest stall of the interface thread of each, with the load average
// (goal: 250 ms on a quiet machine).
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/AppServices.h"
#include "Features/Commands/CommandSharing.h"
#include "Features/Settings/Commands/CommandsViewModel.h"
#include "Features/Settings/SettingsQml.h"

#include "DesktopBench.h"

#include <benchmark/benchmark.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// The same count sizes the bundle and sets what the run checks at the end, so changing it changes
// both together.
constexpr int kCommands = 20'000;

// Both properties are required, so the window cannot be created without them; that is why they are
// passed as initial properties rather than set afterwards.
const char* const kScene = R"qml(
import QtQuick
import QtQuick.Controls
import "qrc:/App/Scenes"

ApplicationWindow {
    width: 780
    height: 580
    title: "Kelm Settings"
    required property QtObject kelmState
    required property var tabList
    SettingsTabsView {
        anchors.fill: parent
        appState: kelmState
        tabs: tabList
    }
}
)qml";

// Turns the event loop on the calling thread in slices of about 2 ms, so timers and drawing go on
// while waiting. The deadline is looked at only between slices, so a handler that blocks can
// overrun it. The condition is tested once more at the end and must bear being called repeatedly;
// one that is never true makes a fixed wait.
bool pumpUntil(const std::function<bool()>& done, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    return done();
}

// The first field of the line is the one-minute average; "?" stands in when the file cannot be
// opened.
QByteArray loadNow()
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (!loadavg.open(QIODevice::ReadOnly))
        return "?";
    return loadavg.readLine().split(' ').value(0);
}

// The longest gap between ticks of a timer due every 4 ms (wall time):
// how long the interface thread answered nothing.
struct StallMeter {
    QElapsedTimer sinceTick;
    double worstMs = 0;
    QTimer tick;

    StallMeter()
    {
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            // A gap is known only once the late tick runs, so the loop must turn again after the
            // work before worstMs is read. A handler blocking for 120 ms gives about 120 here,
            // while an idle thread still shows about 4, not 0.
            worstMs = std::max(worstMs, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        sinceTick.start();
        tick.start(4);
    }
    // The clock restarts along with the maximum, or time passed before the reset would count in
    // the next phase.
    void reset()
    {
        worstMs = 0;
        sinceTick.restart();
    }
};

// Walks the visual tree breadth first, so the match nearest the root wins. isVisible() also takes
// hidden ancestors into account, so an item inside a hidden parent is passed over; null means
// nothing visible has that name.
QQuickItem* findVisible(QQuickWindow* window, const char* objectName)
{
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == QLatin1String(objectName) && item->isVisible())
            return item;
        pending += item->childItems();
    }
    return nullptr;
}

QByteArray sameNamedBundle()
{
    SharedCommandBundle bundle;
    bundle.format = CommandSharing::formatTag;
    bundle.version = CommandSharing::currentVersion;
    bundle.exportedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    for (int i = 0; i < kCommands; ++i) {
        SharedCommand command;
        // Each command gets its own id, so only the names collide.
        command.id = QUuid::createUuid();
        command.name = QStringLiteral("Summarize");
        command.prompt = QStringLiteral("{{selectedText}}");
        bundle.commands.append(command);
    }
    // Compact, as a hand-made file might be: pretty-printed, 20,000
    // commands pass the file size limit.
    return QJsonDocument::fromJson(CommandSharing::encodeBundle(bundle).value_or(QByteArray()))
        .toJson(QJsonDocument::Compact);
}

void BM_ImportSameNamedCommands(benchmark::State& state)
{
    const QByteArray bytes = sameNamedBundle();
    for (auto _ : state) {
        // Declared first and so destroyed last: the store, the state, the engine and the window,
        // in reverse order, are gone before the folder is deleted.
        QTemporaryDir dir;
        auto store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        AppState appState(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState.setModelContainer(store.get());
        // This is the stored command whose name every imported one repeats.
        store->save(Command(QStringLiteral("Summarize"), QStringLiteral("{{selectedText}}"), OutputMode::showInChat));
        const QString path = dir.filePath(QStringLiteral("bundle.json"));
        QFile file(path);
        std::fprintf(stderr, "bundle of %lld bytes\n", qint64(bytes.size()));
        // A bundle that failed to encode arrives here as empty bytes, and a short write shows as a
        // size mismatch.
        if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            state.SkipWithError("the bundle could not be written");
            return;
        }
        // Closing flushes the buffered bytes, so the import reads a complete file.
        file.close();

        appState.setSelectedSettingsTab(AppState::SettingsTab::commands);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(kScene, QUrl(QStringLiteral("qrc:/bench/CommandsScene.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
            {{QStringLiteral("kelmState"), QVariant::fromValue<QObject*>(&appState)},
             {QStringLiteral("tabList"), SceneWindows::settingsTabs()}})));
        if (!window) {
            state.SkipWithError(qPrintable(component.errorString()));
            return;
        }
        window->show();
        QQuickItem* loader = nullptr;
        // The loader is looked up only once the window is exposed. On a timeout it stays null,
        // which carries through to the single check of pane below.
        pumpUntil([&] { return window->isExposed() && (loader = findVisible(window.get(), "pane_commands")); });
        QObject* paneItem = loader ? loader->property("item").value<QObject*>() : nullptr;
        auto* pane = paneItem ? paneItem->property("viewModel").value<CommandsViewModel*>() : nullptr;
        if (!pane) {
            state.SkipWithError("the Commands pane did not show");
            return;
        }
        // Answers the file request at once with the bundle's path, so no dialog waits for a user.
        pane->setFilePanel([path](const FilePanelRequest&, std::function<void(std::optional<QString>)> done) {
            done(path);
        });
        // Lets the work of opening the window finish before the meter starts, so it is not counted
        // as a stall of the review.
        pumpUntil([] { return false; }, 300);

        StallMeter stalls;
        QElapsedTimer timer;
        timer.start();
        pane->beginImport();
        const bool reviewed = pumpUntil([&] { return findVisible(window.get(), "reviewCommand") != nullptr; }, 300000);
        const double reviewMs = double(timer.nsecsElapsed()) / 1e6;
        // The review's time is already taken; these extra turns let the overdue tick arrive and
        // catch stalls just after the sheet appears.
        pumpUntil([] { return false; }, 500);
        const double reviewStall = stalls.worstMs;

        // Minus one means no report yet, so a report of zero commands also ends the wait and then
        // fails the count check.
        int applied = -1;
        QObject::connect(pane, &CommandsViewModel::importApplied, [&](int count) { applied = count; });
        stalls.reset();
        timer.restart();
        // Emits the button's signal by name, which runs its handlers without a pointer event.
        QMetaObject::invokeMethod(findVisible(window.get(), "importButton"), "clicked");
        const bool imported = pumpUntil([&] { return applied >= 0; }, 300000);
        const double importMs = double(timer.nsecsElapsed()) / 1e6;
        pumpUntil([] { return false; }, 1000);
        const double importStall = stalls.worstMs;

        // The library expects seconds: 180 ms and 420 ms give 0.6. The fixed waits between the
        // phases are left out.
        state.SetIterationTime((reviewMs + importMs) / 1000);
        state.counters["review_stall_ms"] = reviewStall;
        state.counters["import_stall_ms"] = importStall;
        state.counters["review_ms"] = reviewMs;
        state.counters["import_ms"] = importMs;
        std::fprintf(stderr,
                     "%d same-named commands: longest interface stall %7.1f ms in the review, %7.1f ms in the import; "
                     "load %s\n",
                     kCommands, reviewStall, importStall, loadNow().constData());
        // Checked after the figures are printed, so a failed run still shows them. The stored
        // command holds the plain name, so the last of 20,000 imported ones is expected to be
        // "Summarize 20001".
        if (!reviewed)
            state.SkipWithError(qPrintable(QStringLiteral("the review did not show: ") + pane->alertText()));
        else if (!imported || applied != kCommands)
            state.SkipWithError("the commands were not imported");
        else if (store->fetchCommands().last().name != QStringLiteral("Summarize %1").arg(kCommands + 1))
            state.SkipWithError("the last command was not named as expected");
    }
}
// Manual time makes the reported figure the sum set in the loop, without building the window and
// store.
BENCHMARK(BM_ImportSameNamedCommands)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    // Qt needs the graphics API chosen before the first Quick window is constructed.
    return benchdesktop::runOnDesktop(argc, argv, [] {
        // Kelm's windows draw with the software renderer, on the interface thread.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        registerSettingsQmlTypes();
    });
}
