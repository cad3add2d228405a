// A newcomer's first minutes with the whole Kelm shell running in this
// process on the test desktop, driven by real pointer and key events
// (xdotool): Settings from the tray menu, the Models tab, a provider for an
// OpenAI-compatible server on 127.0.0.1 with a key, and then Alt+Space, a
// question, and the answer streaming from that server.
#include "App/MenuBarMenu.h"
#include "App/SceneWindows.h"
#include "Core/KeychainManager.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/AIProviders/ProviderFactory.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"

#include "FakeLlmServer.h"
#include "SecretServiceKit.h"
#include "app/ShellTestSupport.h"
#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QUuid>

using namespace DesktopTest;
using namespace std::chrono_literals;

namespace {

// A pointer click where the desktop shows it. "--sync" waits for a motion,
// which never comes when the pointer is already there.
bool clickAt(const QPoint& point)
{
    if (QCursor::pos() != point
        && !xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
                     QString::number(point.y())}))
        return false;
    const bool ok = xdotool({QStringLiteral("click"), QStringLiteral("1")});
    spin(120ms);
    return ok;
}

bool clickItem(QQuickItem* item)
{
    return item && clickAt(item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

bool typeText(const QString& text)
{
    const bool ok = xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text});
    spin(100ms);
    return ok;
}

// The visible kind tile of the add sheet with this name.
QQuickItem* tile(QQuickWindow* window, const QString& name)
{
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == QLatin1String("kindTile") && item->isVisible()
            && item->property("modelData").toMap().value(QStringLiteral("name")).toString() == name)
            return item;
        pending += item->childItems();
    }
    return nullptr;
}

QQuickItem* visibleItem(QQuickWindow* window, const char* objectName)
{
    QQuickItem* item = ShellTest::findItem(window, QString::fromLatin1(objectName));
    return item && item->isVisible() ? item : nullptr;
}

TEST(NewcomerDesktop, AddsAProviderFromTheTrayAndAsksItAQuestion)
{
    REQUIRE_DESKTOP();
    if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
        GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
    FakeLlmServer server;
    ASSERT_TRUE(server.listen());
    AppDelegate& app = ShellTest::shell();
    ASSERT_TRUE(app.isInteractiveStartupDone());
    ModelStore* store = app.sharedModelContainer();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->fetchProviderConfigs().isEmpty()) << "a newcomer has no provider";

    // Settings from the tray icon's menu.
    MenuBarMenu* tray = app.menuBarMenu();
    ASSERT_TRUE(waitUntil([&] { return tray->trayIcon()->geometry().isValid(); })) << "no tray host";
    ASSERT_TRUE(clickAt(tray->trayIcon()->geometry().center()));
    ASSERT_TRUE(waitUntil([&] { return tray->menu()->isVisible(); })) << "the tray menu did not open";
    QAction* settingsItem = tray->action(MenuBarMenu::Item::settings);
    ASSERT_TRUE(clickAt(tray->menu()->mapToGlobal(tray->menu()->actionGeometry(settingsItem).center())));
    QQuickWindow* settings = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (settings = app.scenes()->window(SceneWindows::settingsIdentifier)); }));
    ASSERT_TRUE(waitUntil([&] { return settings->isExposed(); }));

    // The Models tab, then "+".
    QQuickItem* modelsTab = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (modelsTab = visibleItem(settings, "tab_models")); }));
    ASSERT_TRUE(clickItem(modelsTab));
    QQuickItem* plus = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (plus = visibleItem(settings, "addProviderButton")); }));
    ASSERT_TRUE(visibleItem(settings, "noSelection"));
    ASSERT_TRUE(clickItem(plus));

    // An OpenAI-compatible server of one's own, with a key.
    const QString kind = QStringLiteral("Custom (OpenAI-compatible)");
    ASSERT_TRUE(waitUntil([&] { return tile(settings, kind) != nullptr; }));
    ASSERT_TRUE(clickItem(tile(settings, kind)));
    QQuickItem* baseURLField = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (baseURLField = visibleItem(settings, "baseURLField")); }));
    const QString key = QStringLiteral("sk-newcomer-") + QUuid::createUuid().toString(QUuid::Id128);
    ASSERT_TRUE(clickItem(baseURLField));
    ASSERT_TRUE(typeText(server.baseUrl()));
    ASSERT_TRUE(clickItem(visibleItem(settings, "apiKeyField")));
    ASSERT_TRUE(typeText(key));
    ASSERT_TRUE(clickItem(visibleItem(settings, "modelField")));
    ASSERT_TRUE(typeText(QStringLiteral("fake-model")));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));

    ASSERT_TRUE(waitUntil([&] { return store->fetchProviderConfigs().size() == 1; }, 10s));
    const ProviderConfig provider = store->fetchProviderConfigs().first();
    const QString account = RecordIdentity::uuidText(provider.id);
    struct KeyCleanup {
        QString account;
        ~KeyCleanup() { SecretServiceKit::removeItems(KeychainManager::currentService(), account); }
    } cleanup{account};
    EXPECT_TRUE(provider.isActive);
    EXPECT_EQ(provider.baseURL, server.baseUrl());
    EXPECT_EQ(provider.selectedModel, QStringLiteral("fake-model"));
    // The key is in the Secret Service under the id's upper-case text.
    const QList<SecretServiceKit::StoredItem> items = SecretServiceKit::items(KeychainManager::currentService(), account);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().value, key.toUtf8());
    // The pane shows the new provider, selected, with its key saved.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* button = visibleItem(settings, "saveKeyButton");
        return button && button->property("text").toString() == QStringLiteral("Saved");
    }));

    // Requests find it.
    const ModelResult model = QCoro::waitFor(ProviderFactory::createActiveModel(store));
    ASSERT_TRUE(model.ok()) << model.error->description().toStdString();
    EXPECT_EQ(model.model->modelId(), QStringLiteral("fake-model"));
    EXPECT_EQ(model.model->settings().apiKey, key);

    // Alt+Space over another application, a question, and the answer streams
    // from the server.
    settings->close();
    ASSERT_TRUE(waitUntil([&] { return !app.scenes()->window(SceneWindows::settingsIdentifier); }));
    PasteTarget other;
    ASSERT_TRUE(other.isReady());
    ASSERT_TRUE(other.waitUntilFrontmost());
    CommandBarController* bar = app.commandBarController();
    ASSERT_NE(bar, nullptr);
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Paris"), QStringLiteral(" is the capital.")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] {
        return bar->window() && bar->window()->isVisible() && QGuiApplication::focusWindow() == bar->window();
    })) << "the bar did not open with the focus";
    ASSERT_TRUE(typeText(QStringLiteral("What is the capital of France?")));
    ASSERT_TRUE(waitUntil([&] { return bar->viewModel()->inputText() == QStringLiteral("What is the capital of France?"); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil(
        [&] { return bar->viewModel()->session()->messages().size() == 2 && !bar->viewModel()->isStreaming(); }, 15s));
    EXPECT_EQ(bar->viewModel()->session()->messages()[1].content, QStringLiteral("Paris is the capital."));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("authorization"), ("Bearer " + key).toUtf8());
    EXPECT_EQ(server.requests().first().json.value(QStringLiteral("model")).toString(), QStringLiteral("fake-model"));
    bar->hideCommandBar();
}

} // namespace
