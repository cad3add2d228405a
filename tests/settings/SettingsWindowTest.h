#pragma once

// A real settings window under the test session's X server, over PaneTest's
// store and keychain and Kelm's real services: what the keyboard and the MCP
// desktop tests share. accessibleElements() runs the script the target names
// in KELM_A11Y_TREE (tests/support/a11y_tree.py).
#include "Core/AppState.h"
#include "Features/AppServices.h"
#include "Features/Settings/SettingsQml.h"

#include "SettingsDesktopSupport.h"
#include "SettingsTestSupport.h"
#include "support/TestPictures.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QScreen>
#include <QString>

#include <memory>

namespace settingstest {

class SettingsWindowTest : public PaneTest {
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        PaneTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        registerSettingsQmlTypes();
        engine = std::make_unique<QQmlEngine>();
        appState = std::make_unique<AppState>(AppServices::make(home.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
    }

    void TearDown() override
    {
        releaseWindow();
        PaneTest::TearDown();
    }

    // Closes the window, then lets go of its engine and the state; a fixture
    // whose own teardown must come after that calls it first.
    void releaseWindow()
    {
        window.reset();
        engine.reset();
        appState.reset();
    }

    QList<QQuickItem*> findAll(const char* objectName) const { return findVisible(window.get(), objectName); }
    QQuickItem* find(const char* objectName) const { return findFirstVisible(window.get(), objectName); }

    // The view model of the pane that the tab's loader holds.
    template <typename T>
    T* paneViewModel(const char* loaderName) const
    {
        QQuickItem* loader = find(loaderName);
        auto* pane = loader ? loader->property("item").value<QObject*>() : nullptr;
        return pane ? pane->property("viewModel").value<T*>() : nullptr;
    }

    void saveScreenshot(const QString& name)
    {
        // No hover or tooltip in the picture: the pointer goes to the
        // screen's far corner, away from the window.
        // "--sync" waits for a motion, which never comes when the pointer is
        // already there (the previous picture put it there).
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (QCursor::pos() != screen.bottomRight()) {
            xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(screen.right()),
                     QString::number(screen.bottom())});
        }
        settle(250);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(TestPictures::path(name)));
    }

    // What a screen reader meets in this window: one object per element
    // (its role, name, text, states and depth).
    QList<QJsonObject> accessibleElements()
    {
        QProcess dump;
        dump.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(KELM_A11Y_TREE), QString::number(QCoreApplication::applicationPid()), window->title()});
        EXPECT_TRUE(waitUntil([&] { return dump.state() == QProcess::NotRunning; }, 60'000));
        EXPECT_EQ(dump.exitCode(), 0) << dump.readAllStandardError().toStdString();
        QList<QJsonObject> elements;
        for (const QByteArray& line : dump.readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty())
                elements << o;
        }
        return elements;
    }

    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<QQuickWindow> window;
};

} // namespace settingstest
