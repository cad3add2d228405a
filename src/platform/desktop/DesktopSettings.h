#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// The desktop's own settings application, opened on the page that governs
// one of the permissions Kelm needs. GNOME (gnome-control-center) and KDE
// Plasma (systemsettings) have such pages; other desktops have none, and the
// caller tells the user what to do instead.
namespace DesktopSettings {

enum class Page {
    accessibility, // assistive technologies (the accessibility bus)
    screen,        // who may read the screen
    microphone,    // input devices and their levels
};

// The program and arguments that open `page` on the desktop named by
// XDG_CURRENT_DESKTOP in `environment`, when that desktop has such a page and
// its settings program is on the PATH; nothing otherwise.
std::optional<QStringList> command(Page page, const QProcessEnvironment& environment);

// Starts that command, detached and without a shell. False when there is no
// such page here or the program could not be started.
bool open(Page page);

} // namespace DesktopSettings
