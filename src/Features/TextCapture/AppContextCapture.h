#pragma once

// The short application context behind "{{appContext}}": "App: ", the
// focused window's "Window Title: " and, for a supported browser, the page's
// "URL: ".
#include "Features/TextCapture/ApplicationDirectory.h"

#include <QCoro/QCoroTask>

#include <optional>

class AppContextCapture {
public:
    explicit AppContextCapture(ApplicationDirectory directory = ApplicationDirectory::system());

    // Never throws; absent when no line has a value. With an X11 `window` of
    // the application (the one the user was in), its title and page address
    // come from that window rather than whichever is active now.
    QCoro::Task<std::optional<QString>> capture(std::optional<qint32> pid, std::optional<QString> appName,
                                                quint32 window = 0) const;

private:
    ApplicationDirectory m_directory;
};
