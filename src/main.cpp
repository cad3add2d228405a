#include "App/AppDelegate.h"
#include "Core/Logging/AppLogger.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelm"));
    QApplication::setOrganizationName(QStringLiteral("kelm"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelm"));
    QApplication::setDesktopFileName(QStringLiteral("io.kelm.Kelm"));
    // Kelm lives in the tray: closing a window never ends it, "Quit Kelm" does.
    QApplication::setQuitOnLastWindowClosed(false);

    AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &AppDelegate::launch);
    const int status = QApplication::exec();
    AppLogStore::shared().flush();
    return status;
}
