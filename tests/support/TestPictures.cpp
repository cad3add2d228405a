/*
 * Builds the paths and file names tests save pictures under; path() goes through folder(), which
 * creates the directory on each call, and the dark suffix follows the application's palette when
 * its window colour is below half lightness.
 */
#include "TestPictures.h"

#include <QDir>
#include <QGuiApplication>
#include <QPalette>

namespace TestPictures {

QString folder()
{
    QString dir = qEnvironmentVariable("KELM_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(KELM_TEST_PICTURE_DIR);
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

QString path(const QString& name)
{
    return QDir(folder()).filePath(name);
}

bool desktopIsDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

QString themedName(const QString& base)
{
    return base + (desktopIsDark() ? QStringLiteral("-dark.png") : QStringLiteral(".png"));
}

} // namespace TestPictures
