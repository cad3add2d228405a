#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The user's automations: the executable files in one folder, by default
// "$XDG_CONFIG_HOME/kelm/shortcuts". A shortcut's name is its file name.
//
// Only files the user can trust are shortcuts: a file (or the link to it, or
// the file a link leads to) that belongs to another user, or that its group
// or everyone may change, could have been planted to run as the user. Such
// files are refused, each with the reason.
class ShortcutsFolder {
public:
    struct Refused {
        QString name;
        QString reason; // "the file belongs to another user", …

        bool operator==(const Refused&) const = default;
    };

    explicit ShortcutsFolder(QString folder);

    static QString defaultFolder();

    const QString& folder() const { return m_folder; }

    // The names of the executable files that may run (symbolic links
    // followed; hidden files left out), sorted without regard to case.
    QStringList names() const;

    // The executable files that are not run, sorted as names() is.
    QList<Refused> refused() const;

    // The file to run for `name`: only a name that is exactly one of
    // names(), so a name with "/" or ".." never reaches another file.
    std::optional<QString> executableFor(const QString& name) const;

    // Why `name` is not run, when it is one of refused().
    std::optional<QString> refusalFor(const QString& name) const;

private:
    struct Scan {
        QStringList names;
        QList<Refused> refused;
    };
    Scan scan() const;

    QString m_folder;
};
