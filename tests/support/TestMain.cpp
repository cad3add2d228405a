// One main for every test binary: GoogleTest inside a QApplication, so tests
// can use the event loop, timers, networking and (under the test session)
// windows. Without a display the application falls back to offscreen.
//
// KELM_TEST_QT6CT_SCHEME=<name> starts the binary under a desktop that hands
// Qt its palette as many do: the qt6ct platform theme with its colour scheme
// of that name ("darker"), configured in a private XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> handOverDesktopPalette()
{
    const QByteArray scheme = qgetenv("KELM_TEST_QT6CT_SCHEME");
    if (scheme.isEmpty())
        return nullptr;
    auto config = std::make_unique<QTemporaryDir>();
    QFile file(config->filePath(QStringLiteral("qt6ct/qt6ct.conf")));
    if (!config->isValid() || !QDir(config->path()).mkpath(QStringLiteral("qt6ct"))
        || !file.open(QIODevice::WriteOnly)) {
        std::fputs("KELM_TEST_QT6CT_SCHEME: the qt6ct configuration could not be written\n", stderr);
        std::exit(1);
    }
    file.write("[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/" + scheme
               + ".conf\ncustom_palette=true\nstyle=Fusion\n");
    file.close();
    qputenv("XDG_CONFIG_HOME", config->path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORMTHEME", "qt6ct");
    return config;
}

// The run asked for a palette handed over by qt6ct; without the plugin Qt
// starts on its own light palette without a word, and every "dark" test
// would pass on a light desktop.
void expectHandedOverPalette()
{
    const QByteArray scheme = qgetenv("KELM_TEST_QT6CT_SCHEME");
    if (scheme.isEmpty())
        return;
    QFile file(QStringLiteral("/usr/share/qt6ct/colors/%1.conf").arg(QString::fromLocal8Bit(scheme)));
    QColor window;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("active_colors="))
                window = QColor(QString::fromLatin1(line.mid(14).split(',').value(QPalette::Window).trimmed()));
        }
    }
    if (!window.isValid() || QGuiApplication::palette().color(QPalette::Window).rgb() != window.rgb()) {
        std::fprintf(stderr, "KELM_TEST_QT6CT_SCHEME=%s: the qt6ct platform theme did not hand over its palette "
                             "(is qt6ct installed? scripts/deps.sh installs it)\n", scheme.constData());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QTemporaryDir> desktopConfig = handOverDesktopPalette();
    QApplication app(argc, argv);
    expectHandedOverPalette();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
