#pragma once

#include <QString>

// Where Kelm keeps its files. Everything lives in one private folder,
// $XDG_DATA_HOME/kelm (default ~/.local/share/kelm), created with mode 0700;
// when that can't be had, a private 0700 folder under the temp directory.
namespace KelmPaths {

// The bundle identifier: desktop-file id, D-Bus name and log subsystem.
inline constexpr const char* bundleIdentifier = "io.kelm.Kelm";

// The data folder's path. Computed once; does not create the folder.
QString dataDirectory();

// Creates `path` and any missing parents with mode 0700 (whatever the
// umask), or makes an existing folder 0700. A folder (or a link to one) that
// belongs to another user is refused. Returns an empty string on success,
// else the reason.
QString ensurePrivateDirectory(const QString& path);

// Sets a file's mode to 0600 (owner read and write only) when it differs.
// A missing file is no error; returns false when the mode can't be set.
bool tightenPrivateFile(const QString& path);

// The store file inside the data folder: "KelmData.sqlite".
QString storeFilePath();

// Kelm's configuration folder, $XDG_CONFIG_HOME/kelm (default ~/.config/kelm):
// the settings file and the shortcuts folder. Does not create it.
QString configDirectory();

// The settings file in it: "kelm.conf" (tool switches, shortcuts, updates).
QString settingsFilePath();

// Makes the configuration folder private (0700) and the settings file 0600,
// whatever the umask: creates them so, or tightens them when they exist. A
// settings file created here, empty, keeps its mode when it is rewritten.
// Returns an empty string on success, else the reason.
QString ensurePrivateConfig();

// For tests: forget the cached data folder so a changed XDG_DATA_HOME/HOME
// takes effect.
void resetForTesting();

} // namespace KelmPaths
