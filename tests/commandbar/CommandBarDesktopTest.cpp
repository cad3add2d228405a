// The command bar on the test desktop: the real global shortcut, panel,
// QML view, chat session, command executor, the loopback LLM server as the
// active provider, the test application as the source, and a notification
// service on the session bus.
#include "../x11/DesktopTestSupport.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Models/AppSettings.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Paths/KelmPaths.h"
#include "Core/Persistence/ModelStore.h"
#include "FakeLlmServer.h"
#include "Features/BackgroundTask/BackgroundTaskWindow.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/CommandBar/CommandBarRules.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/MCP/MCPManager.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/X11Connection.h"

#include <xcb/xcb.h>

#include <QCoro/QCoroTask>
#include <QBuffer>
#include <QDBusConnection>
#include <QImage>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace DesktopTest;
using namespace std::chrono_literals;

// Stands in for the desktop's notification server.
class TestNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString title;
        QString body;
    };
    QList<Posted> posted;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        posted.append({summary, body});
        return uint(posted.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

const QString kApiKey = QStringLiteral("sk-bar-e2e-Secret-19");

class CommandBarDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveDesktop() || qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        registerCommandBarQmlTypes();
        ASSERT_TRUE(dataHome.isValid());
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        // The source application shows its selection over AT-SPI.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        KelmPaths::resetForTesting();
        ASSERT_TRUE(server.listen());
        server.setFallback(FakeLlmScripts::openAiText({QStringLiteral("A title")}));

        StoreError error;
        store = ModelStore::open(dataHome.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        ProviderConfig provider(ProviderType::custom, QStringLiteral("Loopback"), QStringLiteral("loopback-model"),
                                server.baseUrl(), true);
        ASSERT_TRUE(store->save(provider));
        account = RecordIdentity::uuidText(provider.id);
        auto saving = KeychainManager::save(account, kApiKey);
        ASSERT_EQ(QCoro::waitFor(std::move(saving)), std::nullopt);

        // Shortcut handlers live as long as the process's shortcut table, so
        // the state and the hotkey manager do too; each test has its own
        // controller behind them.
        static AppState* sharedState = nullptr;
        static HotkeyManager* sharedHotkeys = nullptr;
        if (!sharedState) {
            sharedState = new AppState(
                std::make_unique<MCPManager>(),
                std::make_unique<SystemToolManager>(dataHome.filePath(QStringLiteral("kelm.conf"))));
            HotkeyActions actions;
            actions.showCommandBar = [] {
                if (current)
                    current->showCommandBar();
            };
            actions.showCommandBarForCommand = [](const Command& command) {
                if (current)
                    current->showCommandBarForCommand(command);
            };
            actions.toggleVoicePaste = [] {};
            sharedHotkeys = new HotkeyManager(*sharedState, std::move(actions));
            sharedHotkeys->registerDefaultHotkeys();
        }
        appState = sharedState;
        hotkeys = sharedHotkeys;
        appState->setModelContainer(store.get());
        appState->setActiveConversation(std::nullopt);

        CommandBarController::Dependencies deps;
        controller = std::make_unique<CommandBarController>(appState, std::move(deps));
        current = controller.get();
        ASSERT_TRUE(waitUntil([] { return GlobalShortcuts::shared().isGrabbed(HotkeyManager::showCommandBarName); }))
            << "Alt+Space is not grabbed";
        xdotool({QStringLiteral("mousemove"), QStringLiteral("400"), QStringLiteral("300")});
    }

    void TearDown() override
    {
        current = nullptr;
        controller.reset();
        if (appState)
            appState->setModelContainer(nullptr);
        if (!account.isEmpty()) {
            auto removing = KeychainManager::remove(account);
            QCoro::waitFor(std::move(removing));
        }
    }

    Command saveCommand(const QString& name, const QString& prompt, OutputMode mode, const QString& keys)
    {
        Command command(name, prompt, mode);
        command.hotkeyIdentifier = Command::hotkeyIdentifierFor(command.id);
        EXPECT_TRUE(store->save(command));
        if (!keys.isEmpty()) {
            GlobalShortcuts::shared().setShortcut(*command.hotkeyIdentifier, QKeySequence(keys));
            hotkeys->registerCommandHotkey(command);
            EXPECT_TRUE(waitUntil([&] { return GlobalShortcuts::shared().isGrabbed(*command.hotkeyIdentifier); }));
        }
        return command;
    }

    // The default command-bar prompt: the one a free request fills in.
    void setBarPrompt(const QString& prompt)
    {
        AppSettings settings = AppSettings::makeDefault();
        settings.defaultCommandBarPrompt = prompt;
        ASSERT_TRUE(store->save(settings));
    }

    // Opens the bar with the shortcut, types `request` and sends it; true
    // once the answer is in.
    bool askInTheBar(const QString& request)
    {
        if (!xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}) || !waitUntil([&] { return barShownAndFocused(); }))
            return false;
        if (!xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), request}))
            return false;
        if (!waitUntil([&] { return viewModel()->inputText() == request; }))
            return false;
        if (!xdotool({QStringLiteral("key"), QStringLiteral("Return")}))
            return false;
        return waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                         15000ms);
    }

    QString systemPromptSent(int request = 0) const
    {
        const QJsonArray sent = server.requests().value(request).json.value(QStringLiteral("messages")).toArray();
        return sent.isEmpty() || sent[0][QStringLiteral("role")].toString() != QStringLiteral("system")
            ? QString()
            : sent[0][QStringLiteral("content")].toString();
    }

    CommandBarWindow* window() const { return controller->window(); }
    CommandBarViewModel* viewModel() const { return controller->viewModel(); }

    bool barShownAndFocused() const
    {
        return window() && window()->isVisible() && QGuiApplication::focusWindow() == window();
    }

    // The user text of every chat request the server received.
    QStringList userTexts() const
    {
        QStringList texts;
        for (const auto& request : server.requests()) {
            for (const QJsonValue& message : request.json.value(QStringLiteral("messages")).toArray()) {
                if (message[QStringLiteral("role")].toString() == QStringLiteral("user"))
                    texts << QJsonDocument(message.toObject()).toJson(QJsonDocument::Compact);
            }
        }
        return texts;
    }

    QTemporaryDir dataHome;
    FakeLlmServer server;
    std::unique_ptr<ModelStore> store;
    QString account;
    AppState* appState = nullptr;
    std::unique_ptr<CommandBarController> controller;
    HotkeyManager* hotkeys = nullptr;
    static inline QPointer<CommandBarController> current;
};

TEST_F(CommandBarDesktop, ShortcutOpensTheBarStreamsAnAnswerAndBringsTheChatBack)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Hel"), QStringLiteral("lo from the bar")}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); })) << "the bar did not open with the focus";
    // Placed on the pointer's screen: centred, its lower edge a tenth of the
    // visible height above the middle.
    QScreen* screen = QGuiApplication::screenAt(QPoint(400, 300));
    ASSERT_TRUE(screen);
    const QRect visible = screen->availableGeometry();
    EXPECT_NEAR(window()->x(), visible.center().x() + 1 - 300, 1);
    EXPECT_NEAR(window()->y() + window()->height(), visible.y() + visible.height() / 2.0 - visible.height() / 10.0, 1.5);
    EXPECT_EQ(window()->width(), 600);
    // On every desktop, above other windows, out of the taskbar.
    EXPECT_EQ(X11::cardinalProperty(X11::Window(window()->winId()), X11::atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL),
              std::optional<quint32>(0xFFFFFFFF));
    EXPECT_TRUE(window()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE((window()->flags() & Qt::Tool) == Qt::Tool);

    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                         QStringLiteral("say hello")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->inputText() == QStringLiteral("say hello"); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          15000ms));
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("Hello from the bar"));
    ASSERT_TRUE(waitUntil([&] { return store->fetchConversations().size() == 1; }));
    // The first free request carries the global and the bar prompt.
    const QJsonArray sent = server.requests().first().json.value(QStringLiteral("messages")).toArray();
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(sent[0][QStringLiteral("role")].toString(), QStringLiteral("system"));
    EXPECT_TRUE(sent[0][QStringLiteral("content")].toString().contains(QStringLiteral("\n\n")));

    // Escape hides; the shortcut brings the same chat back.
    CommandBarWindow* first = window();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(waitUntil([&] { return !window()->isVisible(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    EXPECT_EQ(window(), first);
    EXPECT_EQ(viewModel()->session()->messages().size(), 2);

    // Ctrl+N: a new, empty chat in the same panel.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+n")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().isEmpty(); }));
    EXPECT_EQ(window(), first);
    EXPECT_EQ(store->fetchConversations().size(), 1);
}

TEST_F(CommandBarDesktop, SlashListsCommandsAndRunsOneOnTheSourceSelection)
{
    saveCommand(QStringLiteral("Shout"), QStringLiteral("Shout this: {{selectedText}}"), OutputMode::showInChat, {});
    saveCommand(QStringLiteral("Whisper"), QStringLiteral("Whisper: {{selectedText}}"), OutputMode::replaceText, {});
    PasteTarget::Options options;
    options.initialText = QStringLiteral("quiet words");
    PasteTarget target(options);
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("QUIET WORDS")}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("/")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->showCommandSuggestions(); }));
    EXPECT_EQ(viewModel()->matchingCommands().size(), 2);
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("sh")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->matchingCommands().size() == 1; }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2; }, 15000ms));
    EXPECT_EQ(viewModel()->session()->messages()[0].content, QStringLiteral("Shout this: quiet words"));
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("QUIET WORDS"));
}

TEST_F(CommandBarDesktop, CommandShortcutShowsItsAnswerInTheBar)
{
    saveCommand(QStringLiteral("Explain"), QStringLiteral("Explain briefly"), OutputMode::showInChat,
                QStringLiteral("Ctrl+Alt+E"));
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("An explanation")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+e")}));
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible(); }, 10000ms));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2; }, 15000ms));
    EXPECT_EQ(viewModel()->session()->messages()[0].content, QStringLiteral("Explain briefly"));
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("An explanation"));
}

TEST_F(CommandBarDesktop, ReplaceCommandPastesOverTheSelectionAndRestoresTheClipboard)
{
    const Command command = saveCommand(QStringLiteral("Fix"), QStringLiteral("Fix: {{selectedText}}"),
                                        OutputMode::replaceText, QStringLiteral("Ctrl+Alt+F"));
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("text/plain"), "the user's clipboard"));
    PasteTarget::Options options;
    options.initialText = QStringLiteral("teh words");
    PasteTarget target(options);
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("the words")}));

    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+f")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_TRUE(finished.first());
    EXPECT_TRUE(target.waitForText(QStringLiteral("the words")));
    EXPECT_TRUE(userTexts().join(QString()).contains(QStringLiteral("Fix: teh words")));
    // No panel opened, and the user's clipboard is back.
    EXPECT_FALSE(window() && window()->isVisible());
    EXPECT_TRUE(waitUntil([] { return clipboardAs(QStringLiteral("text/plain")) == "the user's clipboard"; }, 3000ms));
}

TEST_F(CommandBarDesktop, ReplaceWithAnEmptyAnswerOpensTheBarWithTheReasonInsteadOfPasting)
{
    saveCommand(QStringLiteral("Blank"), QStringLiteral("Nothing: {{selectedText}}"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+B"));
    PasteTarget::Options options;
    options.initialText = QStringLiteral("keep me");
    PasteTarget target(options);
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QString()}));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+b")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_FALSE(finished.first());
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible(); }));
    EXPECT_FALSE(viewModel()->errorMessage().isEmpty());
    spin(300ms);
    EXPECT_EQ(target.text(), QStringLiteral("keep me"));
}

TEST_F(CommandBarDesktop, FailedReplaceShowsItsErrorInTheBar)
{
    saveCommand(QStringLiteral("Broken"), QStringLiteral("Fix: {{selectedText}}"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+R"));
    PasteTarget::Options options;
    options.initialText = QStringLiteral("untouched");
    PasteTarget target(options);
    ASSERT_TRUE(target.isReady());
    server.enqueue(ScriptedResponse::httpError(400, R"({"error":{"message":"model refused"}})"));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+r")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_FALSE(finished.first());
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible(); }));
    EXPECT_TRUE(viewModel()->errorMessage().contains(QStringLiteral("model refused"))) << viewModel()->errorMessage().toStdString();
    EXPECT_TRUE(viewModel()->hasContent());
    EXPECT_EQ(target.text(), QStringLiteral("untouched"));
}

TEST_F(CommandBarDesktop, ReplaceNeverPastesIntoAnotherApplicationThatCameToTheFront)
{
    saveCommand(QStringLiteral("Slow Fix"), QStringLiteral("Fix: {{selectedText}}"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+S"));
    PasteTarget::Options sourceOptions;
    sourceOptions.initialText = QStringLiteral("source text");
    PasteTarget source(sourceOptions);
    ASSERT_TRUE(source.isReady());
    // The answer takes a while; meanwhile the user moves to another window.
    const QByteArray stream = FakeLlmScripts::openAiTextStream({QStringLiteral("fixed text")});
    server.enqueue(ScriptedResponse::sse({stream.left(1), stream.mid(1)}, 2500));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+s")}));
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    PasteTarget::Options otherOptions;
    otherOptions.title = QStringLiteral("Another Window");
    otherOptions.initialText = QStringLiteral("other text");
    PasteTarget other(otherOptions);
    ASSERT_TRUE(other.isReady());

    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_FALSE(finished.first());
    // The answer is shown in the bar with the reason, and pasted nowhere.
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible(); }));
    EXPECT_EQ(viewModel()->errorMessage(), CommandBarController::pasteSkippedFrontText);
    ASSERT_EQ(viewModel()->session()->messages().size(), 2);
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("fixed text"));
    spin(300ms);
    EXPECT_EQ(source.text(), QStringLiteral("source text"));
    EXPECT_EQ(other.text(), QStringLiteral("other text"));
}

TEST_F(CommandBarDesktop, BackgroundCommandShowsTheWidgetNotifiesAndStoresTheConversation)
{
    TestNotificationService service;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerService(QStringLiteral("org.freedesktop.Notifications")))
        GTEST_SKIP() << "another notification service owns the name";
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                   QDBusConnection::ExportAllSlots));

    saveCommand(QStringLiteral("Digest"), QStringLiteral("Digest this"), OutputMode::runInBackground,
                QStringLiteral("Ctrl+Alt+D"));
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    const QString answer = QString(250, QLatin1Char('x'));
    server.enqueue(FakeLlmScripts::openAiText({answer}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+d")}));
    ASSERT_TRUE(waitUntil([&] { return controller->backgroundTaskWindow() && controller->backgroundTaskWindow()->isVisible(); }));
    EXPECT_FALSE(window() && window()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return service.posted.size() == 1; }, 15000ms));
    EXPECT_EQ(service.posted[0].title, QStringLiteral("Digest"));
    EXPECT_EQ(service.posted[0].body, QString(200, QLatin1Char('x')));
    EXPECT_EQ(controller->backgroundTaskWindow()->viewModel()->state(), BackgroundTaskState::completed);

    const QList<Conversation> stored = store->fetchConversations();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].title, QStringLiteral("Digest"));
    const QList<ChatMessage> messages = store->fetchMessages(stored[0].id);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].content, QStringLiteral("Digest this"));
    EXPECT_EQ(messages[1].content, answer);
    // The widget goes 1.5 s after the run.
    EXPECT_TRUE(waitUntil([&] { return !controller->backgroundTaskWindow()->isVisible(); }, 4000ms));

    // A failing run says so, and stores nothing.
    server.enqueue(ScriptedResponse::httpError(400, R"({"error":{"message":"bad request"}})"));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+d")}));
    ASSERT_TRUE(waitUntil([&] { return service.posted.size() == 2; }, 15000ms));
    EXPECT_EQ(service.posted[1].title, QStringLiteral("Digest — Error"));
    EXPECT_FALSE(service.posted[1].body.isEmpty());
    EXPECT_EQ(store->fetchConversations().size(), 1);
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}


// A terminal answers nothing on the accessibility bus: the selection the
// prompts name is simply missing, and the request still gets its answer.
TEST_F(CommandBarDesktop, FreeRequestOverATerminalGetsItsAnswerWithoutTheSelection)
{
    setBarPrompt(QStringLiteral("Selection: [{{selectedText}}]"));
    auto terminal = ForeignApp::xterm();
    ASSERT_TRUE(terminal->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Answer over the terminal")}));

    ASSERT_TRUE(askInTheBar(QStringLiteral("what now"))) << viewModel()->errorMessage().toStdString();
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("Answer over the terminal"));
    EXPECT_TRUE(viewModel()->errorMessage().isEmpty()) << viewModel()->errorMessage().toStdString();
    EXPECT_TRUE(systemPromptSent().endsWith(QStringLiteral("Selection: []"))) << systemPromptSent().toStdString();
}

TEST_F(CommandBarDesktop, CommandNamingTheSelectionRunsFromTheBarOverAWindowWithoutAccessibleText)
{
    saveCommand(QStringLiteral("Explain"), QStringLiteral("Explain: {{selectedText}}"), OutputMode::showInChat, {});
    auto terminal = ForeignApp::xterm();
    ASSERT_TRUE(terminal->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Nothing was selected")}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("/expl")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->matchingCommands().size() == 1; }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          15000ms))
        << viewModel()->errorMessage().toStdString();
    EXPECT_EQ(viewModel()->session()->messages()[0].content.trimmed(), QStringLiteral("Explain:"));
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("Nothing was selected"));
}

// A Tk text window has no accessibility at all: with a prompt that names the
// selection, the bar copies it with Ctrl+C when it opens, and the user's
// clipboard comes back as it was, whoever owned it.
struct ClipboardFallbackCase {
    const char* name;
    bool sourceOwnsTheClipboard; // the Tk window copied something earlier
};

class ClipboardFallback : public CommandBarDesktop, public ::testing::WithParamInterface<ClipboardFallbackCase> {};

TEST_P(ClipboardFallback, TheTkSelectionReachesTheModelAndTheClipboardComesBack)
{
    setBarPrompt(QStringLiteral("The user selected: {{selectedText}}"));
    QImage picture(24, 16, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 90));
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
    }
    std::unique_ptr<ClipboardOwner> owner;
    QString userClipboard = QStringLiteral("the user's own words");
    if (GetParam().sourceOwnsTheClipboard) {
        userClipboard = QStringLiteral("copied earlier in tk");
    } else {
        owner = std::make_unique<ClipboardOwner>(
            QList<std::pair<QString, QByteArray>>{{QStringLiteral("text/plain"), userClipboard.toUtf8()},
                                                  {QStringLiteral("image/png"), png}});
        ASSERT_TRUE(owner->isOwning());
    }
    QString script = QStringLiteral(
        "wm title . \"Kelm Tk Source\"\n"
        "wm geometry . 600x200+120+120\n"
        "text .t -width 50 -height 6\n"
        "pack .t -fill both -expand 1\n"
        ".t insert end \"selected in tk\\nnot this line\"\n"
        ".t tag add sel 1.0 {1.0 lineend}\n"
        "focus -force .t\n");
    if (GetParam().sourceOwnsTheClipboard)
        script += QStringLiteral("clipboard clear\nclipboard append \"%1\"\n").arg(userClipboard);
    auto tk = ForeignApp::tk(script);
    ASSERT_TRUE(tk->isReady());
    ASSERT_TRUE(waitUntil([&] { return clipboardAs(QStringLiteral("UTF8_STRING")) == userClipboard.toUtf8(); }));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Got it")}));

    ASSERT_TRUE(askInTheBar(QStringLiteral("use it"))) << viewModel()->errorMessage().toStdString();
    EXPECT_TRUE(systemPromptSent().contains(QStringLiteral("The user selected: selected in tk")))
        << systemPromptSent().toStdString();
    EXPECT_FALSE(systemPromptSent().contains(QStringLiteral("not this line")));

    EXPECT_TRUE(waitUntil([&] { return clipboardAs(QStringLiteral("UTF8_STRING")) == userClipboard.toUtf8(); }))
        << clipboardAs(QStringLiteral("UTF8_STRING")).toStdString();
    if (!GetParam().sourceOwnsTheClipboard) {
        EXPECT_TRUE(clipboardTargets().contains(QStringLiteral("image/png"))) << clipboardTargets().join(' ').toStdString();
        const QImage back = QImage::fromData(clipboardAs(QStringLiteral("image/png")), "PNG");
        EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), picture);
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, ClipboardFallback,
                         ::testing::Values(ClipboardFallbackCase{"anotherProgramOwnsIt", false},
                                           ClipboardFallbackCase{"theSourceAlreadyOwnsIt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bar's screenshot is taken before the bar is mapped: where the bar
// stands, the picture shows the window under it, not a black box.
TEST_F(CommandBarDesktop, ScreenshotShowsTheSourceWindowWhereTheBarStands)
{
    setBarPrompt(QStringLiteral("Look: {{screenshot}}"));
    const QColor paint(42, 157, 92);
    auto tk = ForeignApp::tk(QStringLiteral("wm title . \"Kelm Tk Colour\"\n"
                                            "wm geometry . 1500x950+200+60\n"
                                            ". configure -background \"%1\"\n"
                                            "frame .f -width 1500 -height 950 -background \"%1\"\n"
                                            "pack .f\n"
                                            "focus -force .f\n")
                                 .arg(paint.name()));
    ASSERT_TRUE(tk->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("A green window")}));

    ASSERT_TRUE(askInTheBar(QStringLiteral("what is on screen"))) << viewModel()->errorMessage().toStdString();
    const std::optional<QByteArray> jpeg = viewModel()->session()->messages()[0].screenshotData;
    ASSERT_TRUE(jpeg && !jpeg->isEmpty());
    const QImage shot = QImage::fromData(*jpeg, "JPG");
    ASSERT_FALSE(shot.isNull());
    QScreen* screen = QGuiApplication::primaryScreen();
    const double sx = double(shot.width()) / screen->geometry().width();
    const double sy = double(shot.height()) / screen->geometry().height();
    const QRect bar = window()->geometry();
    const QRect region(qRound(bar.x() * sx) + 4, qRound(bar.y() * sy) + 4, qRound(bar.width() * sx) - 8,
                       qRound(bar.height() * sy) - 8);
    ASSERT_TRUE(shot.rect().contains(region));
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    }
    const QColor mean(int(r / n), int(g / n), int(b / n));
    EXPECT_NEAR(mean.red(), paint.red(), 12) << mean.name().toStdString();
    EXPECT_NEAR(mean.green(), paint.green(), 12) << mean.name().toStdString();
    EXPECT_NEAR(mean.blue(), paint.blue(), 12) << mean.name().toStdString();
}

// Paste to App: the bar hides, the source comes back, then the answer is
// pasted; a paste the source does not take is reported in the bar.
class PasteToApp : public CommandBarDesktop, public ::testing::WithParamInterface<bool> {};

TEST_P(PasteToApp, PastesTheLastAnswerIntoTheSourceOrSaysItCouldNot)
{
    const bool readOnly = GetParam();
    PasteTarget::Options options;
    options.readOnly = readOnly;
    PasteTarget target(options);
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("pasted answer")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("write it")));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    ASSERT_TRUE(waitUntil([&] { return !window()->isShownPanel(); }));
    if (!readOnly) {
        EXPECT_TRUE(target.waitForText(QStringLiteral("pasted answer")));
        spin(300ms);
        EXPECT_FALSE(window()->isVisible());
        EXPECT_TRUE(viewModel()->errorMessage().isEmpty());
    } else {
        ASSERT_TRUE(waitUntil([&] { return window()->isShownPanel(); }, 6000ms)) << "the failure was not shown";
        EXPECT_TRUE(viewModel()->errorMessage().startsWith(QStringLiteral("Could not paste")))
            << viewModel()->errorMessage().toStdString();
        EXPECT_EQ(viewModel()->session()->messages().size(), 2);
        EXPECT_TRUE(target.text().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PasteToApp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "readOnlyField" : "editableField"; });

} // namespace

#include "CommandBarDesktopTest.moc"

// Pictures of the bar for the documentation: run with KELM_SCREENSHOT_DIR set.
TEST_F(CommandBarDesktop, Screenshots)
{
    const QString out = qEnvironmentVariable("KELM_SCREENSHOT_DIR");
    if (out.isEmpty())
        GTEST_SKIP() << "set KELM_SCREENSHOT_DIR to write the pictures";
    auto grab = [&](QQuickWindow* w, const QString& name) {
        spin(400ms);
        const QImage image = w->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(out + QLatin1Char('/') + name));
    };
    Command fix(QStringLiteral("Fix Grammar"), QStringLiteral("Fix the grammar: {{selectedText}}"), OutputMode::replaceText);
    fix.icon = QStringLiteral("text.cursor");
    Command sum(QStringLiteral("Summarize"), QStringLiteral("Summarize: {{selectedText}}"), OutputMode::showInChat);
    sum.icon = QStringLiteral("doc.on.doc");
    Command tr(QStringLiteral("Translate to French"), QStringLiteral("Translate: {{selectedText}}"),
               OutputMode::runInBackground);
    ASSERT_TRUE(store->save(fix) && store->save(sum) && store->save(tr));

    controller->showCommandBar();
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isExposed(); }));
    grab(window(), QStringLiteral("commandbar-empty.png"));

    viewModel()->setInputText(QStringLiteral("/"));
    viewModel()->onInputChanged();
    ASSERT_TRUE(waitUntil([&] { return viewModel()->showCommandSuggestions(); }));
    grab(window(), QStringLiteral("commandbar-suggestions.png"));

    viewModel()->setInputText(QString());
    viewModel()->onInputChanged();
    server.enqueue(FakeLlmScripts::openAiText(
        {QStringLiteral("A **command bar** answer streams in as it is written:\n\n"),
         QStringLiteral("- it opens over the application in front\n- it knows your selection\n"),
         QStringLiteral("- `Ctrl+N` starts a new chat\n")}));
    viewModel()->setInputText(QStringLiteral("What can the command bar do?"));
    viewModel()->submit();
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2; }, 15000ms));
    grab(window(), QStringLiteral("commandbar-answer.png"));

    BackgroundTaskWindow widget;
    widget.updateContent(QStringLiteral("Translate to French"), BackgroundTaskState::running);
    widget.showWidget();
    ASSERT_TRUE(waitUntil([&] { return widget.isExposed(); }));
    grab(&widget, QStringLiteral("background-widget.png"));
}
