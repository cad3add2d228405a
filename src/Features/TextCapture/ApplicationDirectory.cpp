#include "Features/TextCapture/ApplicationDirectory.h"

#include "platform/x11/Clipboard.h"
#include "platform/x11/DesktopApplications.h"

#include <QFileInfo>

ApplicationDirectory ApplicationDirectory::system()
{
    ApplicationDirectory d;
    d.lookup = [](qint32 pid) -> std::optional<RunningApplication> {
        if (pid <= 0)
            return std::nullopt;
        for (const DesktopApplication& app : DesktopApplications::running()) {
            if (app.pid == pid)
                return RunningApplication{pid, app.name, app.desktopId, app.isTerminal, app.windowTitle};
        }
        // A process without a managed window still runs; it has a name but
        // no desktop id.
        const QString name = DesktopApplications::processName(pid);
        if (name.isEmpty() && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            return std::nullopt;
        return RunningApplication{pid, name, QString()};
    };
    d.frontmostPid = []() -> std::optional<qint32> {
        const auto app = DesktopApplications::frontmost();
        if (!app || app->pid <= 0)
            return std::nullopt;
        return qint32(app->pid);
    };
    d.highlightedText = [](qint32 pid) { return primarySelectionTextOf(pid); };
    return d;
}
