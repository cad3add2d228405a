// Kelm's windows under the palette the desktop hands Qt: the shell started
// in this process opens each of them (settings with every pane and a sheet,
// the chat window, transcripts, the command bar, the update window, the
// voice-paste and background-task pills), and each window's picture is read:
// every text that shows stands out from what lies behind it, and the window
// is as light or as dark as the desktop asks.
//
// Run twice by ctest: under Qt's own light palette, and with the palette
// handed over by a platform theme as desktops do (qt6ct's "darker" scheme,
// KELM_TEST_QT6CT_SCHEME, see tests/support/TestMain.cpp).
#include "ShellTestSupport.h"

#include "App/MenuBarMenu.h"
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/Models/ChatMessage.h"
#include "Core/Models/Command.h"
#include "Core/Models/Conversation.h"
#include "Core/Models/MCPServerConfig.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Models/RecordIdentity.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/BackgroundTask/BackgroundTaskWindow.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/Updates/UpdateWindowPresenter.h"
#include "Features/Updates/UpdaterController.h"
#include "Features/VoicePaste/Overlay/VoicePasteWindow.h"
#include "support/TestPictures.h"
#include "x11/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

using namespace DesktopTest;
using namespace ShellTest;

namespace {

// WCAG's relative luminance and contrast ratio.
double luminance(QColor c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The least contrast a shown text may have with what lies behind it: 3.5
// for words (a field's placeholder, Qt's own, reads about 3.7), WCAG's 3.0
// for interface parts for a lone symbol (a status tick). The fault this
// guards against (white labels on a light window) reads about 1.2; a red
// error made for a light window reads 3.0 on a dark one.
double leastContrast(const QString& text)
{
    return text.size() == 1 && !text.at(0).isLetterOrNumber() ? 3.0 : 3.5;
}

bool isText(const QQuickItem* item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// The part of `item` the window shows: its rectangle cut by every clipping
// ancestor and by the window.
QRectF shownRect(const QQuickItem* item)
{
    QRectF rect = item->mapRectToScene(item->boundingRect());
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (up->clip())
            rect &= up->mapRectToScene(up->boundingRect());
    }
    return rect & QRectF(QPointF(0, 0), item->window()->size());
}

double shownOpacity(const QQuickItem* item)
{
    double opacity = 1;
    for (const QQuickItem* up = item; up; up = up->parentItem())
        opacity *= up->opacity();
    return opacity;
}

struct TextReading {
    QString text;
    QColor background;
    QColor foreground;
    double ratio = 0;
};

// The most common colour of `rect` in `image` (what lies behind the text)
// and the colour that stands out from it most (the text's strokes).
TextReading readText(const QImage& image, const QRect& rect)
{
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    TextReading reading;
    reading.background = QColor::fromRgb(background);
    reading.foreground = reading.background;
    reading.ratio = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = contrast(QColor::fromRgb(it.key()), reading.background);
        if (ratio > reading.ratio) {
            reading.ratio = ratio;
            reading.foreground = QColor::fromRgb(it.key());
        }
    }
    return reading;
}

// Every text under `root` that shows (enabled, not see-through, with
// something to read), read from the window's picture.
QList<TextReading> shownTexts(QQuickWindow* window, QQuickItem* root)
{
    const QImage image = window->grabWindow().convertToFormat(QImage::Format_RGB32);
    const qreal scale = image.width() / qreal(std::max(1, window->width()));
    QList<TextReading> readings;
    QList<QQuickItem*> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (!item->isVisible() || shownOpacity(item) < 0.3)
            continue;
        pending += item->childItems();
        if (!isText(item) || !item->isEnabled())
            continue;
        const QString text = item->property("displayText").isValid() ? item->property("displayText").toString()
                                                                         : item->property("text").toString();
        if (text.trimmed().isEmpty())
            continue;
        const QRect rect = QRectF(shownRect(item).topLeft() * scale, shownRect(item).size() * scale).toAlignedRect()
                           & image.rect();
        if (rect.width() < 6 || rect.height() < 6)
            continue;
        TextReading reading = readText(image, rect);
        reading.text = text.left(40);
        readings << reading;
    }
    return readings;
}

// The colour most of the window shows.
QColor windowBackground(QQuickWindow* window)
{
    const QImage image = window->grabWindow().convertToFormat(QImage::Format_RGB32);
    return readText(image, image.rect()).background;
}

class DesktopPaletteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        delegate = &shell();
        ASSERT_TRUE(delegate->isInteractiveStartupDone());
        // A run that asked for a dark desktop must get one: without the
        // platform theme the light pictures would pass for dark ones.
        if (!qEnvironmentVariableIsEmpty("KELM_TEST_QT6CT_SCHEME"))
            ASSERT_TRUE(TestPictures::desktopIsDark()) << "the platform theme did not hand over its dark palette";
    }
    void TearDown() override
    {
        if (!haveDesktop())
            return;
        closeAllWindows();
        if (auto* bar = delegate->commandBarController())
            bar->hideCommandBar();
    }

    // Every text of `root` in `window` reads against its background, and
    // the window is as dark or as light as the desktop.
    void expectReadable(QQuickWindow* window, QQuickItem* root, const QString& where, bool checkBackground = true)
    {
        SCOPED_TRACE(where.toStdString());
        spin(std::chrono::milliseconds(150));
        const QList<TextReading> readings = shownTexts(window, root);
        EXPECT_FALSE(readings.isEmpty()) << "no text shows";
        for (const TextReading& r : readings) {
            EXPECT_GE(r.ratio, leastContrast(r.text))
                << "\"" << r.text.toStdString() << "\": " << r.foreground.name().toStdString() << " on "
                << r.background.name().toStdString();
        }
        if (checkBackground) {
            const QColor background = windowBackground(window);
            EXPECT_EQ(background.lightnessF() < 0.5, TestPictures::desktopIsDark())
                << "the window is drawn " << background.name().toStdString() << " under a "
                << (TestPictures::desktopIsDark() ? "dark" : "light") << " desktop";
        }
    }

    QQuickWindow* openScene(const QString& identifier)
    {
        QQuickWindow* window = delegate->scenes()->open(identifier);
        EXPECT_TRUE(window);
        if (!window)
            return nullptr;
        QQuickItem* content = findItem(window, QStringLiteral("sceneContent"));
        EXPECT_TRUE(waitUntil([&] { return window->isExposed() && content && content->property("item").value<QObject*>(); }));
        return window;
    }

    // The view model of a settings pane, once its tab has been shown.
    QObject* paneViewModel(QQuickWindow* settings, const QString& loader)
    {
        QObject* model = nullptr;
        waitUntil([&] {
            QQuickItem* item = findItem(settings, loader);
            auto* pane = item ? item->property("item").value<QObject*>() : nullptr;
            model = pane ? pane->property("viewModel").value<QObject*>() : nullptr;
            return model != nullptr;
        });
        return model;
    }

    AppDelegate* delegate = nullptr;
};

TEST_F(DesktopPaletteTest, EverySettingsPaneAndTheAddSheetReadUnderTheDesktopsPalette)
{
    ModelStore* store = delegate->sharedModelContainer();
    ProviderConfig provider(ProviderType::anthropic, QStringLiteral("Work"), QStringLiteral("claude-sonnet-4-6-20250217"),
                            std::nullopt, true);
    ASSERT_TRUE(store->save(provider));
    MCPServerConfig server(QStringLiteral("Files"), MCPServerType::local, QStringLiteral("/bin/true"), std::nullopt);
    server.isEnabled = false;
    ASSERT_TRUE(store->save(server));
    Command command(QStringLiteral("Summarize"), QStringLiteral("Summarize {{selectedText}}"), OutputMode::showInChat);
    ASSERT_TRUE(store->save(command));

    AppState& state = delegate->appState();
    state.setSelectedSettingsTab(AppState::SettingsTab::general);
    QQuickWindow* settings = openScene(SceneWindows::settingsIdentifier);
    ASSERT_TRUE(settings);
    expectReadable(settings, settings->contentItem(), QStringLiteral("General"));

    struct Pane {
        AppState::SettingsTab tab;
        const char* name;
        const char* loader;
        QString selected;
    };
    const Pane panes[] = {
        {AppState::SettingsTab::models, "Models", "pane_models", RecordIdentity::uuidText(provider.id)},
        {AppState::SettingsTab::mcp, "MCP", "pane_mcp", RecordIdentity::uuidText(server.id)},
        {AppState::SettingsTab::commands, "Commands", "pane_commands", RecordIdentity::uuidText(command.id)},
        {AppState::SettingsTab::tools, "Tools", nullptr, {}},
        {AppState::SettingsTab::about, "About", nullptr, {}},
    };
    for (const Pane& pane : panes) {
        state.setSelectedSettingsTab(pane.tab);
        if (pane.loader) {
            QObject* model = paneViewModel(settings, QString::fromLatin1(pane.loader));
            ASSERT_TRUE(model) << pane.name;
            QMetaObject::invokeMethod(model, "select", Q_ARG(QString, pane.selected));
        }
        spin(std::chrono::milliseconds(300));
        expectReadable(settings, settings->contentItem(), QString::fromLatin1(pane.name));
    }

    // A sheet over the pane: only what the sheet holds is read.
    state.setSelectedSettingsTab(AppState::SettingsTab::models);
    QQuickItem* add = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (add = findItem(settings, QStringLiteral("addProviderButton"))); }));
    QMetaObject::invokeMethod(add, "clicked");
    QQuickItem* sheetField = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheetField = findItem(settings, QStringLiteral("kindGrid"))); }));
    QQuickItem* sheet = sheetField;
    while (sheet->parentItem() && !sheet->parentItem()->inherits("QQuickOverlay"))
        sheet = sheet->parentItem();
    ASSERT_TRUE(waitUntil([&] { return sheet->opacity() > 0.99; }));
    expectReadable(settings, sheet, QStringLiteral("Add Provider"), false);
    QMetaObject::invokeMethod(findItem(settings, QStringLiteral("cancelButton")), "clicked");
    ASSERT_TRUE(waitUntil([&] { return findItem(settings, QStringLiteral("kindGrid")) == nullptr; }));

    // A sheet's error in red: the add-server sheet with a name in use.
    state.setSelectedSettingsTab(AppState::SettingsTab::mcp);
    ASSERT_TRUE(waitUntil([&] { return (add = findItem(settings, QStringLiteral("addServerButton"))); }));
    QMetaObject::invokeMethod(add, "clicked");
    QQuickItem* name = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (name = findItem(settings, QStringLiteral("nameField"))) && name->isVisible(); }));
    name->forceActiveFocus();
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("Files")}));
    QQuickItem* duplicate = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (duplicate = findItem(settings, QStringLiteral("duplicateMessage"))) && duplicate->isVisible(); }));
    sheet = duplicate;
    while (sheet->parentItem() && !sheet->parentItem()->inherits("QQuickOverlay"))
        sheet = sheet->parentItem();
    expectReadable(settings, sheet, QStringLiteral("Add MCP Server"), false);
    QMetaObject::invokeMethod(findItem(settings, QStringLiteral("cancelButton")), "clicked");
}

TEST_F(DesktopPaletteTest, TheChatTranscriptsAndUpdateWindowsReadUnderTheDesktopsPalette)
{
    // The chat window with a conversation open: a question and a Markdown
    // answer with code.
    Conversation conversation(QStringLiteral("Palette check"));
    const QList<ChatMessage> messages{
        ChatMessage(MessageRole::user, QStringLiteral("How do I list files?")),
        ChatMessage(MessageRole::assistant,
                    QStringLiteral("Use **ls**:\n\n```sh\nls -la\n```\n\n- `-l` long form\n- `-a` hidden files\n"))};
    ASSERT_TRUE(delegate->sharedModelContainer()->saveChat(conversation, messages));
    QQuickWindow* chat = openScene(SceneWindows::chatHistoryIdentifier);
    ASSERT_TRUE(chat);
    auto* history = findItem(chat, QStringLiteral("sceneContent"))->property("item").value<QObject*>();
    ASSERT_TRUE(history);
    QObject* historyModel = history->property("viewModel").value<QObject*>();
    ASSERT_TRUE(historyModel);
    QMetaObject::invokeMethod(historyModel, "select", Q_ARG(QString, RecordIdentity::uuidText(conversation.id)));
    ASSERT_TRUE(waitUntil([&] {
        return historyModel->property("selectedConversationId").toString() == RecordIdentity::uuidText(conversation.id);
    }));
    spin(std::chrono::milliseconds(500));
    expectReadable(chat, chat->contentItem(), SceneWindows::chatHistoryIdentifier);

    QQuickWindow* transcripts = openScene(SceneWindows::transcriptsIdentifier);
    ASSERT_TRUE(transcripts);
    expectReadable(transcripts, transcripts->contentItem(), SceneWindows::transcriptsIdentifier);

    // The update window after a check that could not reach its feed.
    QTemporaryDir config;
    UpdaterController updater(QUrl(QStringLiteral("http://127.0.0.1:9/feed.json")), QStringLiteral("1.0.0"),
                              config.filePath(QStringLiteral("kelm.conf")));
    UpdateWindowPresenter presenter(&updater, nullptr);
    updater.checkForUpdates();
    QQuickWindow* update = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* quick = qobject_cast<QQuickWindow*>(w); quick && quick->isExposed() && w->title().contains(QStringLiteral("Update")))
                update = quick;
        return update && !updater.checking();
    }, std::chrono::seconds(20)));
    expectReadable(update, update->contentItem(), QStringLiteral("update window"));
}

TEST_F(DesktopPaletteTest, TheCommandBarAndThePillsReadUnderTheDesktopsPalette)
{
    CommandBarController* bar = delegate->commandBarController();
    ASSERT_TRUE(bar);
    bar->showCommandBar();
    ASSERT_TRUE(waitUntil([&] { return bar->window() && bar->window()->isExposed(); }));
    // The bar floats on a transparent window: its panel is what shows.
    expectReadable(bar->window(), bar->window()->contentItem(), QStringLiteral("command bar"), false);
    bar->hideCommandBar();

    VoicePasteWindow pill(VoicePasteState::transcribing, [] { return 0.f; });
    pill.show();
    ASSERT_TRUE(waitUntil([&] { return pill.isExposed(); }));
    expectReadable(&pill, pill.contentItem(), QStringLiteral("voice paste"), false);
    pill.updateContent(VoicePasteState::idle, QStringLiteral("No speech was heard."));
    expectReadable(&pill, pill.contentItem(), QStringLiteral("voice paste message"), false);
    pill.hide();

    BackgroundTaskWindow task;
    task.updateContent(QStringLiteral("Summarize"), BackgroundTaskState::completed);
    task.showWidget();
    ASSERT_TRUE(waitUntil([&] { return task.isExposed(); }));
    expectReadable(&task, task.contentItem(), QStringLiteral("background task"), false);
    task.hideWidget();
}

} // namespace
