/*
 * Turns a settings page into a command line for the running desktop. command() decides from the
 * environment it is given: the desktop picks the program and the page its argument, then the
 * program is searched for. open() passes in the process's own environment and launches the result.
 */
#include "platform/desktop/DesktopSettings.h"

#include "platform/process/UserLaunch.h"

#include <QProcess>
#include <QStandardPaths>

namespace DesktopSettings {

namespace {

enum class Desktop { gnome, kde, other };

Desktop currentDesktop(const QProcessEnvironment& environment)
{
    // A colon-separated list, most specific first ("ubuntu:GNOME").
    const QStringList names = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'));
    // The first name recognised wins: "ubuntu:GNOME" passes over "UBUNTU" and stops at "GNOME". An
    // unset variable splits into one empty name, matches nothing and ends as other.
    for (const QString& name : names) {
        const QString n = name.trimmed().toUpper();
        if (n == QLatin1String("GNOME") || n == QLatin1String("GNOME-CLASSIC") || n == QLatin1String("UNITY")
            || n == QLatin1String("BUDGIE"))
            return Desktop::gnome;
        if (n == QLatin1String("KDE"))
            return Desktop::kde;
    }
    return Desktop::other;
}

QString findProgram(const QString& name, const QProcessEnvironment& environment)
{
    const QString path = environment.value(QStringLiteral("PATH"));
    // Given an empty list, findExecutable() searches the PATH of this process, so an environment
    // without PATH falls back to that one.
    return QStandardPaths::findExecutable(name, path.isEmpty() ? QStringList() : path.split(QLatin1Char(':')));
}

} // namespace

std::optional<QStringList> command(Page page, const QProcessEnvironment& environment)
{
    QString program;
    QString argument;
    switch (currentDesktop(environment)) {
    case Desktop::gnome:
        program = QStringLiteral("gnome-control-center");
        // A new Page value needs a case in both inner switches; without one the argument stays
        // empty and is still passed on.
        switch (page) {
        case Page::accessibility: argument = QStringLiteral("universal-access"); break;
        case Page::screen: argument = QStringLiteral("privacy"); break;
        case Page::microphone: argument = QStringLiteral("sound"); break;
        }
        break;
    case Desktop::kde:
        program = QStringLiteral("systemsettings");
        switch (page) {
        case Page::accessibility: argument = QStringLiteral("kcm_access"); break;
        case Page::screen: return std::nullopt; // Plasma on X11 has no such page
        case Page::microphone: argument = QStringLiteral("kcm_pulseaudio"); break;
        }
        break;
    case Desktop::other:
        return std::nullopt;
    }
    const QString found = findProgram(program, environment);
    if (found.isEmpty())
        return std::nullopt;
    // The program comes first and its argument after it; open() splits the list by that order.
    return QStringList{found, argument};
}

bool open(Page page)
{
    const std::optional<QStringList> cmd = command(page, QProcessEnvironment::systemEnvironment());
    if (!cmd)
        return false;
    return UserLaunch::startDetached(cmd->first(), cmd->mid(1));
}

} // namespace DesktopSettings
