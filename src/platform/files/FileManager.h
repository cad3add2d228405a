#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The desktop's file manager.
namespace FileManager {

// Shows `path` selected in a file-manager window through
// org.freedesktop.FileManager1 (Nautilus, Nemo, Caja, Dolphin, Thunar ...);
// where no file manager answers on the session bus, opens the folder that
// holds it with the desktop's default handler. The path must be absolute.
QCoro::Task<void> reveal(const QString& path);

} // namespace FileManager
