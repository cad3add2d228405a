// Time from a global shortcut's key release reaching the X server to its
// handler running in Kelm (goal: under 5 ms). Needs an X server: run it
// inside the test desktop,
//   scripts/test-session.sh build/bench/x11/bench_x11_hotkey
// The keys are sent by a second X client through XTest, as a keyboard would.
#include "DesktopBench.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeySymbols.h"
#include "platform/x11/X11Connection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>

using namespace benchdesktop;

namespace {

void BM_HotkeyReleaseToHandler(benchmark::State& state)
{
    QTemporaryDir dir;
    GlobalShortcuts shortcuts(dir.filePath(QStringLiteral("kelm.conf")));
    const QString name = QStringLiteral("bench");
    shortcuts.declare(name, KeySymbols::parse(QStringLiteral("Alt+Space")));
    bool fired = false;
    shortcuts.onKeyUp(name, [&] { fired = true; });
    if (!shortcuts.isGrabbed(name)) {
        state.SkipWithError("Alt+Space could not be grabbed");
        return;
    }
    Keyboard keyboard;
    const quint8 alt = keyboard.code(XK_Alt_L), space = keyboard.code(XK_space);

    for (auto _ : state) {
        fired = false;
        keyboard.send(XCB_KEY_PRESS, alt);
        keyboard.send(XCB_KEY_PRESS, space);
        keyboard.sync();
        pumpUntil([] { return false; }, 3); // Kelm sees the press

        QElapsedTimer timer;
        timer.start();
        keyboard.send(XCB_KEY_RELEASE, space);
        keyboard.flush();
        while (!fired && timer.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);

        keyboard.send(XCB_KEY_RELEASE, alt);
        keyboard.sync();
        if (!fired) {
            state.SkipWithError("the handler did not run");
            break;
        }
    }
}
BENCHMARK(BM_HotkeyReleaseToHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    return benchdesktop::runOnDesktop(argc, argv);
}
