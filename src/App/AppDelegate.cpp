#include "App/AppDelegate.h"

#include "Core/Logging/AppLogger.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Persistence/ModelStoreBootstrapper.h"
#include "Core/Persistence/StartupRepair.h"

#include <QApplication>
#include <QAudioDevice>
#include <QFont>
#include <QIcon>
#include <QMediaDevices>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

static const FeatureLogger appLog(QStringLiteral("App"));

namespace {

// The ids of the microphones present now.
QStringList audioInputIDs()
{
    QStringList ids;
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        ids << QString::fromUtf8(device.id());
    return ids;
}

// The theme's icon when one is installed, else a drawn "K".
QIcon applicationIcon()
{
    const QIcon themed = QIcon::fromTheme(QStringLiteral("io.kelm.Kelm"));
    if (!themed.isNull())
        return themed;
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0x2d, 0x6c, 0xdf));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(int(size * 0.7));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("K"));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate()
{
    delete m_menu;
}

QString AppDelegate::storeAlertText(const std::optional<QString>& failureMessage)
{
    return QStringLiteral("Kelm could not open its local data store, so the command bar and saved history are "
                          "disabled until this is fixed.\n\n")
           + failureMessage.value_or(
               QStringLiteral("Restart the app after checking disk permissions and available storage."));
}

void AppDelegate::launch()
{
    if (m_launched)
        return;
    m_launched = true;

    AppLogger::prepare();
    appLog.notice([] { return QStringLiteral("Application launch started"); });

    openStore();
    if (m_store)
        initializeSettings();
    else
        appLog.error([] {
            return QStringLiteral(
                "Unable to initialize SQLite container. Chat history and settings are disabled for this session.");
        });

    QApplication::setWindowIcon(applicationIcon());
    setUpTray();

    if (!m_store)
        QTimer::singleShot(0, this, &AppDelegate::showStoreAlert);
}

void AppDelegate::openStore()
{
    StoreError error;
    m_store = ModelStoreBootstrapper::makePersistentContainer(&error);
    if (m_store) {
        m_storeFailureMessage.reset();
        appLog.notice([] { return QStringLiteral("SQLite store ready"); });
        return;
    }
    m_storeFailureMessage = ModelStoreBootstrapper::openFailureText(error);
    appLog.error([&] {
        return QStringLiteral("Persistent ModelContainer failed error=%1").arg(LogRedaction::errorSummary(error));
    });
}

void AppDelegate::initializeSettings()
{
    const StartupRepairResult result = StartupRepair::run(*m_store, audioInputIDs);
    if (result.error) {
        appLog.error([&] {
            return QStringLiteral("Settings seeding incomplete error=%1").arg(LogRedaction::errorSummary(*result.error));
        });
    }
    appLog.notice([&] {
        return QStringLiteral("Settings ready created=%1 repaired=%2 commandsMigrated=%3 sttModel=%4 whisperVariant=%5")
            .arg(result.settingsCreated ? QStringLiteral("true") : QStringLiteral("false"),
                 result.repairedFields.isEmpty() ? QStringLiteral("none") : result.repairedFields.join(QLatin1Char(',')))
            .arg(result.commandsMigrated)
            .arg(rawValue(result.settings.selectedSTTModel()), rawValue(result.settings.selectedWhisperVariant()));
    });
}

void AppDelegate::setUpTray()
{
    m_menu = new QMenu();
    QAction* quit = m_menu->addAction(QStringLiteral("Quit Kelm"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    m_tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
    m_tray->setToolTip(QStringLiteral("Kelm"));
    m_tray->setContextMenu(m_menu);
    m_tray->show();
}

void AppDelegate::showStoreAlert()
{
    if (m_alertShown)
        return;
    m_alertShown = true;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Data Store Unavailable"),
                    QStringLiteral("Data Store Unavailable"), QMessageBox::Ok);
    box.setInformativeText(storeAlertText(m_storeFailureMessage));
    box.exec();
}
