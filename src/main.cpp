#include "App/AppDelegate.h"
#include "App/ChildProcesses.h"
#include "App/QuitSignals.h"
#include "App/ShutDown.h"
#include "App/SingleInstance.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Memory/MemoryTrim.h"
#include "Core/Paths/KelmPaths.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

int run(int argc, char** argv)
{
    MemoryTrim::configureAllocator();
    // A write to a child or socket that has gone is an error for its caller,
    // never the end of Kelm.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelm"));
    QApplication::setOrganizationName(QStringLiteral("kelm"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelm"));
    QApplication::setDesktopFileName(QStringLiteral("io.kelm.Kelm"));
    // Kelm lives in the tray: closing a window never ends it, "Quit Kelm" does.
    QApplication::setQuitOnLastWindowClosed(false);

    // One Kelm per user: a second start hands its arguments (a sign-in
    // callback address) to the running one and ends here.
    SingleInstance instance;
    switch (instance.claim(QApplication::arguments().mid(1))) {
    case SingleInstance::Outcome::handedOver:
        return 0;
    case SingleInstance::Outcome::noAnswer:
        std::fputs("Kelm is already running but did not answer.\n", stderr);
        return 1;
    case SingleInstance::Outcome::tooLong:
        std::fprintf(stderr, "Kelm is already running, but these arguments are too long to hand over (at most %lld KiB).\n",
                     static_cast<long long>(SingleInstance::maxMessageBytes / 1024));
        return 1;
    case SingleInstance::Outcome::primary:
        break;
    }

    // The settings file holds the tool switches: private whatever the umask,
    // before anything writes it.
    if (const QString reason = KelmPaths::ensurePrivateConfig(); !reason.isEmpty())
        appLog.warning([&] {
            return QStringLiteral("Configuration folder is not private reason=%1")
                .arg(LogRedaction::redactingPaths(reason, {KelmPaths::settingsFilePath(), KelmPaths::configDirectory()}));
        });

    QuitSignals::install(&app);
    // Whatever Kelm started (MCP servers, tool runs and what they left
    // behind) ends with it.
    ChildProcesses::install(&app);

    AppDelegate delegate;
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &delegate, &AppDelegate::handOver);
    QTimer::singleShot(0, &delegate, &AppDelegate::launch);
    const int status = QApplication::exec();
    ShutDown::afterEventLoop();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const int status = run(argc, argv);
    // Kelm's own objects are gone; what remains is the run-time's teardown of
    // static objects, which the quit watchdog must not run into.
    QuitSignals::leaving();
    return status;
}
