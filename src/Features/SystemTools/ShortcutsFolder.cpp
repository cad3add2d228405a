#include "Features/SystemTools/ShortcutsFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

ShortcutsFolder::ShortcutsFolder(QString folder)
    : m_folder(std::move(folder))
{
}

QString ShortcutsFolder::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kelm/shortcuts");
}

QStringList ShortcutsFolder::names() const
{
    QStringList result;
    const QFileInfoList files = QDir(m_folder).entryInfoList(QDir::Files | QDir::Executable, QDir::Unsorted);
    for (const QFileInfo& file : files)
        result.append(file.fileName());
    std::sort(result.begin(), result.end(), [](const QString& a, const QString& b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    return result;
}

std::optional<QString> ShortcutsFolder::executableFor(const QString& name) const
{
    if (name.isEmpty() || !names().contains(name))
        return std::nullopt;
    return QDir(m_folder).filePath(name);
}
