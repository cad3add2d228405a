/*
 * Drives the settings window as a user would see it while keeping its data in a temporary
 * directory and store. SetUp builds the app state, shortcuts and QML engine, and openSettings()
 * then shows the scene and picks the pane's view model out of the loaded items. Tests must call
 * openSettings() before they use the window or the pane. Lookups go by object name among the
 * visible items.
 */
#pragma once

// The Commands settings pane in a real settings window under the test
// session's X server, over a real store: what the pane's and the command
// editor's desktop tests share.
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Features/AppServices.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/Commands/CommandsViewModel.h"
#include "Features/Settings/SettingsQml.h"
#include "platform/x11/GlobalShortcuts.h"

#include "ExecutorTestSupport.h"
#include "SettingsDesktopSupport.h"
#include "support/WaitUntil.h"
#include "support/TestPictures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace settingstest {

using testsupport::waitUntil;

class CommandsDesktopTest : public ::testing::Test {
protected:
    using TempStore = executortest::TempStore;

    void SetUp() override
    {
        // Both checks are needed: a display may be set while Qt runs on another platform plugin.
        if (!qEnvironmentVariableIsSet("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        registerSettingsQmlTypes();
        appState = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        appState->mcpManager()->setTimeLimit(std::chrono::milliseconds(1000));
        shortcuts = std::make_unique<GlobalShortcuts>(dir.filePath(QStringLiteral("shortcuts.conf")));
        engine = std::make_unique<QQmlEngine>();
    }

    void TearDown() override
    {
        // The window's items use the engine and the app state, so the window goes first and the
        // app state last.
        window.reset();
        engine.reset();
        appState.reset();
    }

    // Can be called again within a test: the old window is dropped first, and item pointers taken
    // from it are then dangling.
    void openSettings()
    {
        window.reset();
        appState->setSelectedSettingsTab(AppState::SettingsTab::commands);
        ASSERT_NO_FATAL_FAILURE(showScene(*engine, window, kSettingsScene,
                                          QUrl(QStringLiteral("qrc:/tests/settings/CommandsScene.qml")),
                                          {{QStringLiteral("kelmState"), QVariant::fromValue<QObject*>(appState.get())},
                                           {QStringLiteral("tabList"), SceneWindows::settingsTabs()}}));
        pane = paneModel();
        ASSERT_TRUE(pane);
        pane->setShortcuts(shortcuts.get());
        // Stands in for the file dialog and answers at once. It reads nextPath when called, so a
        // test can set the path after opening; unset means no file was chosen.
        pane->setFilePanel([this](const FilePanelRequest&, std::function<void(std::optional<QString>)> done) {
            done(nextPath);
        });
    }

    // Gives null when the loader is not visible or has loaded nothing yet.
    CommandsViewModel* paneModel() const
    {
        QQuickItem* loader = find("pane_commands");
        if (!loader)
            return nullptr;
        auto* item = loader->property("item").value<QObject*>();
        return item ? item->property("viewModel").value<CommandsViewModel*>() : nullptr;
    }

    QList<QQuickItem*> findAll(const char* objectName) const { return findVisible(window.get(), objectName); }
    QQuickItem* find(const char* objectName) const { return findFirstVisible(window.get(), objectName); }

    // Returns the first visible row with this name, or null.
    QQuickItem* row(const QString& name) const
    {
        for (QQuickItem* item : findAll("commandRow")) {
            if (item->property("name").toString() == name)
                return item;
        }
        return nullptr;
    }

    void saveScreenshot(const char* name)
    {
        settle(250);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(TestPictures::path(QLatin1String(name))));
    }

    QTemporaryDir dir;
    TempStore store;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    // Owned by the loaded scene, so it is valid only while that window lives.
    CommandsViewModel* pane = nullptr;
    std::optional<QString> nextPath;
};

} // namespace settingstest
