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

// Shows `folder` itself (its contents) in the file manager: through
// org.freedesktop.FileManager1 when that service runs or can be started, else
// with `xdg-open` (the path is an argument, never shell text). Returns at
// once; false only when neither could be asked.
bool showFolder(const QString& folder);

} // namespace FileManager
