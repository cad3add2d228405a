#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The installed applications' .desktop files, searched in the XDG data
// folders ($XDG_DATA_HOME/applications first, then each of $XDG_DATA_DIRS).
// An application's "bundle identifier" on Linux is its desktop-file id: the
// file's path below "applications" with "/" turned into "-", without
// ".desktop" ("org.gnome.gedit", "firefox-esr", "kde4-kate").
struct DesktopEntry {
    QString id;             // desktop-file id without ".desktop"
    QString name;           // Name, localised for the current locale when the file has it
    QString startupWMClass; // StartupWMClass, empty when absent
    QStringList categories; // Categories ("System", "TerminalEmulator", ...)
    QString filePath;
};

namespace DesktopEntries {

// Parses one .desktop file's text. Returns nothing for a file that is not an
// application (Type other than Application), is Hidden, or has no Name.
// `localeNames` are tried in order for "Name[...]" (e.g. {"de_DE", "de"}).
std::optional<DesktopEntry> parse(const QByteArray& text, const QStringList& localeNames);

// The desktop-file id for a file under an "applications" folder.
QString idForPath(const QString& applicationsDir, const QString& filePath);

// The locale names tried for localised keys, from the current QLocale.
QStringList currentLocaleNames();

} // namespace DesktopEntries

// An index of the desktop files found in a list of "applications" folders.
// Earlier folders win when two hold the same id. The index is rebuilt when one
// of the folders (or a sub-folder) changes.
class DesktopEntryIndex {
public:
    // The index over the XDG folders of this user.
    static DesktopEntryIndex& shared();

    explicit DesktopEntryIndex(QStringList applicationsDirs);

    std::optional<DesktopEntry> byId(const QString& id);

    // The entry that belongs to a window with this WM_CLASS (instance, class):
    // first one whose StartupWMClass equals the class or the instance, then
    // one whose id equals either (exactly, then ignoring case), then one whose
    // id's last dotted component does (reverse-DNS ids such as
    // "org.gnome.Calculator").
    std::optional<DesktopEntry> forWMClass(const QString& instance, const QString& windowClass);

private:
    void refreshIfChanged();
    void rebuild();

    QStringList m_dirs;
    QHash<QString, QDateTime> m_seenDirs; // folder -> mtime (invalid when absent)
    QList<DesktopEntry> m_entries;        // in folder order
    QHash<QString, int> m_byId;
    bool m_built = false;
};
