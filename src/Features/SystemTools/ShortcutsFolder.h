#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The user's automations: the executable files in one folder, by default
// "$XDG_CONFIG_HOME/kelm/shortcuts". A shortcut's name is its file name.
class ShortcutsFolder {
public:
    explicit ShortcutsFolder(QString folder);

    static QString defaultFolder();

    const QString& folder() const { return m_folder; }

    // The names of the executable files (symbolic links followed; hidden
    // files left out), sorted without regard to case.
    QStringList names() const;

    // The file to run for `name`: only a name that is exactly one of
    // names(), so a name with "/" or ".." never reaches another file.
    std::optional<QString> executableFor(const QString& name) const;

private:
    QString m_folder;
};
