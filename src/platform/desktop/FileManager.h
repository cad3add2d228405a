#pragma once

#include <QString>

#include <functional>

// The desktop's file manager, for showing one of Kelm's folders to the user.
namespace FileManager {

// Shows `folder` in the file manager: through the session bus's
// org.freedesktop.FileManager1 service when one is running or can be
// started, else with `xdg-open` (the path is an argument, never shell
// text). Returns at once; false only when neither could be asked.
bool showFolder(const QString& folder);

} // namespace FileManager
