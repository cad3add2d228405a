// The command bar on the test desktop: the real global shortcut, panel,
// QML view, chat session, command executor, the loopback LLM server as the
// active provider, the test application as the source, and a notification
// service on the session bus.
#include "../x11/DesktopTestSupport.h"

#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Logging/AppLogger.h"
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
#include "Features/TextCapture/FocusedElement.h"
#include "Core/Tools/ToolSource.h"
#include "Features/AppServices.h"
#include "llm/Tool.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/Clipboard.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/X11Connection.h"
#include "support/HeldWorkerWrite.h"
#include "support/QuickGrab.h"
#include "support/TestPictures.h"

#include <xcb/xcb.h>

#include <QCoro/QCoroTask>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QDBusConnection>
#include <QFile>
#include <QImage>
#include <QPalette>
#include <QQuickItem>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTemporaryDir>

#include "platform/x11/KeyboardHold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>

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

// Puts `service` on the session bus as org.freedesktop.Notifications for as
// long as it lives: a test that stops at a failed assertion gives the name
// back too.
class NotificationServiceOnBus {
public:
    explicit NotificationServiceOnBus(TestNotificationService& service)
        : m_ownsName(m_bus.registerService(QStringLiteral("org.freedesktop.Notifications")))
    {
        if (m_ownsName)
            m_exported = m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                              QDBusConnection::ExportAllSlots);
    }
    ~NotificationServiceOnBus()
    {
        if (!m_ownsName)
            return;
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }
    NotificationServiceOnBus(const NotificationServiceOnBus&) = delete;
    NotificationServiceOnBus& operator=(const NotificationServiceOnBus&) = delete;

    // False when another notification service owns the name.
    bool ownsName() const { return m_ownsName; }
    // Whether the service's slots are on the bus (only tried with the name).
    bool exported() const { return m_exported; }

private:
    QDBusConnection m_bus = QDBusConnection::sessionBus();
    bool m_ownsName;
    bool m_exported = false;
};

namespace {

const QString kApiKey = QStringLiteral("sk-bar-e2e-Secret-19");


// Every item below `root`, depth first.
QList<QQuickItem*> itemsBelow(QQuickItem* root)
{
    QList<QQuickItem*> items;
    if (!root)
        return items;
    for (QQuickItem* child : root->childItems()) {
        items.append(child);
        items.append(itemsBelow(child));
    }
    return items;
}

// Whether an item is drawn: visible, and not faded out by itself or a parent.
bool isDrawn(const QQuickItem* item)
{
    if (!item->isVisible())
        return false;
    qreal opacity = 1;
    for (const QQuickItem* i = item; i; i = i->parentItem())
        opacity *= i->opacity();
    return opacity > 0.5;
}

double luminance(QColor c)
{
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(double a, double b)
{
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The contrast of the text drawn in `band` of `image`: the background is the
// most common colour there, the text the pixel that differs from it most
// (a glyph's stem, drawn in full colour).
double textContrastIn(const QImage& image, const QRect& band)
{
    QHash<QRgb, int> counts;
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x <= band.right(); ++x)
            ++counts[image.pixel(x, y) & 0xffffff];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    const double lb = luminance(QColor(background));
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(lb, luminance(QColor(it.key()))));
    return best;
}

struct PaletteCase {
    const char* name;
    QColor window, base, text, highlight;
};

QPalette paletteOf(const PaletteCase& c)
{
    QPalette palette;
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.base);
    palette.setColor(QPalette::AlternateBase, c.base);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.window);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::Highlight, c.highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, c.text.lighter(c.text.lightness() > 128 ? 60 : 300));
    palette.setColor(QPalette::ToolTipBase, c.base);
    palette.setColor(QPalette::ToolTipText, c.text);
    return palette;
}

const PaletteCase kLight{"light", QColor("#efefef"), QColor("#ffffff"), QColor("#000000"), QColor("#308cc6")};
const PaletteCase kDark{"dark", QColor("#2b2b2d"), QColor("#1e1e20"), QColor("#f0f0f0"), QColor("#3d7cf5")};

// Puts a palette on the application for one scope.
class PaletteScope {
public:
    explicit PaletteScope(const QPalette& palette)
        : m_before(QGuiApplication::palette())
    {
        QGuiApplication::setPalette(palette);
    }
    ~PaletteScope() { QGuiApplication::setPalette(m_before); }

private:
    QPalette m_before;
};

// An answer that thinks, calls a tool, then answers: the first step's
// reasoning arrives, then (after `pauseMs`) its tool call; the second step
// is the text.
void enqueueReasoningAndToolCall(FakeLlmServer& server, int pauseMs)
{
    auto chunk = [](const QJsonObject& delta, const QJsonValue& finish = QJsonValue::Null) {
        return FakeLlmScripts::data(QJsonObject{
            {"id", "chatcmpl-bar"},
            {"object", "chat.completion.chunk"},
            {"model", "loopback-model"},
            {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    QByteArray thinking = chunk(QJsonObject{{"role", "assistant"}, {"content", QJsonValue::Null}});
    for (const char* piece : {"The user asks about Kelm.\n", "Looking for notes that mention it,\n",
                              "then I will sum them up."})
        thinking += chunk(QJsonObject{{"reasoning_content", QString::fromUtf8(piece)}});
    QByteArray calling;
    for (int i = 0; i < 2; ++i) {
        calling += chunk(QJsonObject{
            {"tool_calls", QJsonArray{QJsonObject{
                               {"index", i},
                               {"id", QStringLiteral("call_%1").arg(i)},
                               {"type", "function"},
                               {"function", QJsonObject{{"name", "search_notes"},
                                                        {"arguments", i == 0 ? "{\"text\":\"kelm\"}"
                                                                             : "{\"text\":\"command bar\"}"}}}}}}});
    }
    calling += chunk(QJsonObject{}, QStringLiteral("tool_calls"));
    calling += "data: [DONE]\n\n";
    server.enqueue(ScriptedResponse::sse({thinking, calling}, pauseMs));
    server.enqueue(FakeLlmScripts::openAiText(
        {QStringLiteral("Two notes mention Kelm: **Shortcuts** and **Release plan**.\n\n"),
         QStringLiteral("```sh\ngrep -il kelm ~/Documents/Notes/*.md\n```\n")}));
}

// The built-in tools the bar's state offers in place of Kelm's: none until a
// test offers its own. Follows the registry's policy rules.
class BarTools : public ToolSource {
public:
    llm::ToolMap tools;
    llm::ToolMap activeTools(const std::optional<ToolExecutionPolicy>& policy) const override
    {
        if (policy && policy->toolsEnabled == false)
            return {};
        const std::optional<QSet<QString>> allowed =
            policy && policy->toolsEnabled == true ? policy->allowedToolNames() : std::nullopt;
        llm::ToolMap offered;
        for (auto it = tools.cbegin(); it != tools.cend(); ++it) {
            if (!allowed || allowed->contains(it.key()))
                offered.insert(it.key(), it.value());
        }
        return offered;
    }
};

BarTools& barTools()
{
    static BarTools tools;
    return tools;
}

// A tool the model may call from the bar: it finds two notes.
void offerSearchNotes(AppState*)
{
    const QJsonObject schema{{"type", "object"}, {"properties", QJsonObject{{"text", QJsonObject{{"type", "string"}}}}}};
    barTools().tools.insert(QStringLiteral("search_notes"),
                            llm::dynamicTool(QStringLiteral("Searches the user's notes"), schema,
                                             [](llm::JsonValue, llm::ToolCallContext) -> QCoro::Task<llm::JsonValue> {
                                                 co_return llm::JsonValue(QStringLiteral("Shortcuts; Release plan"));
                                             }));
}

// Counts the bar's hides from its making on. A hide that a show follows at
// once (the bar saying why it pasted nothing) can be over before a test
// looks; the count keeps it.
class BarHides {
public:
    explicit BarHides(AppState* state)
    {
        QObject::connect(state, &AppState::isCommandBarVisibleChanged, &m_context, [this, state] {
            if (!state->isCommandBarVisible())
                ++m_count;
        });
    }
    int count() const { return m_count; }

private:
    int m_count = 0;
    QObject m_context; // goes first, with the connection
};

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
            AppState::Services services = AppServices::make(dataHome.filePath(QStringLiteral("kelm.conf")));
            services.systemTools = &barTools();
            sharedState = new AppState(std::move(services));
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
        // This test's commands go with its store, as deleted ones do: their
        // keys are free for the next test's.
        if (hotkeys)
            for (const QString& identifier : hotkeys->registeredCommandHotkeys())
                GlobalShortcuts::shared().disable(identifier);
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
    // once the answer is in, else which step failed.
    ::testing::AssertionResult askInTheBar(const QString& request)
    {
        if (!xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}) || !waitUntil([&] { return barShownAndFocused(); }))
            return ::testing::AssertionFailure() << "the bar did not open with the focus";
        // Typed once the keys held while the bar came up were handed over:
        // the keys typed meanwhile have tests of their own.
        if (!waitUntil([] { return !KeyboardHold::shared().isHeld(); }))
            return ::testing::AssertionFailure() << "the keyboard is still held";
        if (!xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), request}))
            return ::testing::AssertionFailure() << "xdotool could not type";
        if (!waitUntil([&] { return viewModel()->inputText() == request; }))
            return ::testing::AssertionFailure() << "the input holds \"" << viewModel()->inputText().toStdString()
                                                 << "\"; the focus is in "
                                                 << (QGuiApplication::focusWindow() == window() ? "the bar" : "another window");
        if (!xdotool({QStringLiteral("key"), QStringLiteral("Return")}))
            return ::testing::AssertionFailure() << "xdotool could not press Return";
        if (!waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                       15000ms))
            return ::testing::AssertionFailure() << "no answer: " << viewModel()->session()->messages().size()
                                                 << " messages";
        return ::testing::AssertionSuccess();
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

    // Whether the bar draws a text holding each of `words`: the rows of an
    // answer are made over the frames after it arrives.
    bool barDraws(const QStringList& words) const
    {
        if (!window())
            return false;
        const QList<QQuickItem*> items = itemsBelow(window()->contentItem());
        for (const QString& word : words) {
            const bool drawn = std::any_of(items.begin(), items.end(), [&](QQuickItem* item) {
                return isDrawn(item) && item->property("text").toString().contains(word);
            });
            if (!drawn)
                return false;
        }
        return true;
    }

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

// The selection a command picked in the bar names is read when it runs, and
// that read is logged once, its length in characters (the accent below is
// a character of its own in UTF-16).
TEST_F(CommandBarDesktop, SlashListsCommandsAndRunsOneOnTheSourceSelection)
{
    QTemporaryDir logs;
    AppLogStore::shared().setDirectoryForTesting(logs.path());
    saveCommand(QStringLiteral("Shout"), QStringLiteral("Shout this: {{selectedText}}"), OutputMode::showInChat, {});
    saveCommand(QStringLiteral("Whisper"), QStringLiteral("Whisper: {{selectedText}}"), OutputMode::replaceText, {});
    const QString selection = QStringLiteral("quiet wo\u0301rds");
    PasteTarget::Options options;
    options.initialText = selection;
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
    EXPECT_EQ(viewModel()->session()->messages()[0].content, QStringLiteral("Shout this: ") + selection);
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("QUIET WORDS"));

    AppLogStore::shared().flush();
    AppLogStore::shared().setDirectoryForTesting(QString());
    QStringList logged;
    for (const QString& name : QDir(logs.path()).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(QDir(logs.path()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        logged << QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    }
    const QStringList capturing = logged.filter(QStringLiteral("Capturing selected text pid="));
    EXPECT_EQ(capturing.size(), 1) << capturing.join(QLatin1Char('\n')).toStdString();
    const QStringList succeeded = logged.filter(QStringLiteral("Accessibility selected text capture succeeded length="));
    ASSERT_EQ(succeeded.size(), 1) << succeeded.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(succeeded.first().contains(QRegularExpression(QStringLiteral("length=11(\\D|$)"))))
        << succeeded.first().toStdString();
}

TEST_F(CommandBarDesktop, ManyCommandsScrollInTheSlashListAndTheInputRowStaysOnScreen)
{
    for (int i = 1; i <= 20; ++i)
        saveCommand(QStringLiteral("Command %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Prompt %1").arg(i),
                    OutputMode::showInChat, {});
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Done with twenty")}));

    const auto named = [&](const QString& name) -> QQuickItem* {
        for (QQuickItem* item : itemsBelow(window()->contentItem()))
            if (item->objectName() == name)
                return item;
        return nullptr;
    };
    const auto sceneRect = [](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    // The input row and the footer lie inside the panel, whatever the list.
    const auto barFits = [&] {
        QQuickItem* input = named(QStringLiteral("commandInput"));
        QQuickItem* footer = named(QStringLiteral("footerRow"));
        QQuickItem* list = named(QStringLiteral("suggestions"));
        return input && footer && list && list->isVisible() && list->height() > 0 && window()->height() <= 500
               && sceneRect(input).bottom() <= window()->height() && sceneRect(footer).bottom() <= window()->height();
    };
    // The highlighted row is inside the list's visible part.
    const auto selectedRowShown = [&] {
        QQuickItem* list = named(QStringLiteral("suggestions"));
        QQuickItem* row = nullptr;
        if (!list || !QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                                                Q_ARG(int, viewModel()->selectedCommandIndex())) || !row)
            return false;
        const QRectF shown = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
        return shown.top() >= -0.5 && shown.bottom() <= list->height() + 0.5;
    };

    // The empty bar: the list takes what the panel leaves and scrolls.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("/")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->matchingCommands().size() == 20; }));
    ASSERT_TRUE(waitUntil(barFits)) << "the input row fell out of the panel; panel height " << window()->height();
    QStringList downs{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("20")};
    for (int i = 0; i < 19; ++i)
        downs << QStringLiteral("Down");
    ASSERT_TRUE(xdotool(downs));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->selectedCommandIndex() == 19; }));
    EXPECT_TRUE(waitUntil(selectedRowShown)) << "the highlighted row is out of sight";
    EXPECT_TRUE(barFits());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          15000ms));
    EXPECT_EQ(viewModel()->session()->messages()[0].content, QStringLiteral("Prompt 20"));

    // Over a chat: the chat keeps its smallest height, the list the rest.
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("/")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->matchingCommands().size() == 20; }));
    ASSERT_TRUE(waitUntil(barFits)) << "the input row fell out of the panel; panel height " << window()->height();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Up")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->selectedCommandIndex() == 19; }));
    EXPECT_TRUE(waitUntil(selectedRowShown)) << "the highlighted row is out of sight";
    EXPECT_TRUE(barFits());
}

// The empty bar's first frame reads no image (an image there loads Qt's
// image-format plug-ins before the bar can show); the logo is drawn, and a
// row's icons come when the row shows.
TEST_F(CommandBarDesktop, TheEmptyBarReadsNoImageAndARowBringsItsIconsWhenItShows)
{
    const auto named = [&](const QString& name) -> QQuickItem* {
        for (QQuickItem* item : itemsBelow(window()->contentItem()))
            if (item->objectName() == name)
                return item;
        return nullptr;
    };
    const auto imagesBelow = [](QQuickItem* root) {
        QList<QQuickItem*> images;
        for (QQuickItem* item : itemsBelow(root))
            if (item->inherits("QQuickImageBase"))
                images << item;
        return images;
    };
    const auto loaded = [](QQuickItem* image) {
        return !image->property("source").toUrl().isEmpty() && image->property("status").toInt() == 1; // Ready
    };

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    // The chat views load after the first frame; everything else is the
    // empty bar.
    QQuickItem* chatRow = named(QStringLiteral("chatRow"));
    ASSERT_NE(chatRow, nullptr);
    const QList<QQuickItem*> inChat = itemsBelow(chatRow);
    for (QQuickItem* image : imagesBelow(window()->contentItem())) {
        if (!inChat.contains(image))
            EXPECT_TRUE(image->property("source").toUrl().isEmpty())
                << image->property("source").toUrl().toString().toStdString() << " is read by the empty bar";
    }

    // The logo is drawn, in greys: most of its square stands out from the
    // footer beside it, and none of it keeps the logo's blue and violet.
    QQuickItem* logo = named(QStringLiteral("footerLogo"));
    ASSERT_NE(logo, nullptr);
    const QImage shot = testsupport::grabContent(*window());
    const QRect area = logo->mapRectToScene(QRectF(0, 0, logo->width(), logo->height())).toRect();
    ASSERT_TRUE(shot.rect().contains(area.adjusted(0, 0, 4, 0)));
    const int footer = qGray(shot.pixel(area.right() + 4, area.center().y()));
    int drawn = 0;
    int coloured = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            if (std::abs(qGray(pixel.rgb()) - footer) > 15)
                ++drawn;
            if (std::max({pixel.red(), pixel.green(), pixel.blue()}) - std::min({pixel.red(), pixel.green(), pixel.blue()}) > 12)
                ++coloured;
        }
    EXPECT_GT(drawn, area.width() * area.height() / 3) << "the footer shows no logo";
    EXPECT_EQ(coloured, 0) << "the footer's logo keeps its colours";

    // An error row shows with both its icons.
    viewModel()->session()->setErrorMessage(QStringLiteral("Something failed"));
    QQuickItem* errorRow = named(QStringLiteral("errorRow"));
    ASSERT_NE(errorRow, nullptr);
    EXPECT_TRUE(waitUntil([&] {
        const QList<QQuickItem*> icons = imagesBelow(errorRow);
        return icons.size() == 2 && loaded(icons[0]) && loaded(icons[1]);
    })) << "the error row's icons did not load";

    // Typed text brings the send button's icon.
    const auto loadedOutsideChat = [&] {
        int count = 0;
        for (QQuickItem* image : imagesBelow(window()->contentItem()))
            if (!inChat.contains(image) && image->isVisible() && loaded(image))
                ++count;
        return count;
    };
    const int before = loadedOutsideChat();
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("hi")}));
    EXPECT_TRUE(waitUntil([&] { return loadedOutsideChat() == before + 1; })) << "the send button shows no icon";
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

// A command reading the window of a Chromium that keeps its page to
// itself: the request goes on with the window's text, and the bar says why
// the page was not read and how to let Kelm read it.
TEST_F(CommandBarDesktop, ACommandOverAnUnreadableChromiumPageSaysWhyInTheBar)
{
    if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    saveCommand(QStringLiteral("Summarize"), QStringLiteral("Summarize: {{windowContent}}"), OutputMode::showInChat,
                QStringLiteral("Ctrl+Alt+E"));
    QTemporaryDir dir;
    QFile page(dir.filePath(QStringLiteral("page.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html><head><title>Kelm Closed Page</title></head><body><p>Words of the page.</p></body></html>\n");
    page.close();
    ForeignApp chromium(QStringLiteral("chromium"),
                        {QStringLiteral("--no-sandbox"), QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-gpu"),
                         QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile")),
                         QStringLiteral("file://") + page.fileName()});
    ASSERT_TRUE(chromium.isReady());
    ASSERT_TRUE(waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->desktopId == QStringLiteral("chromium");
    }, 20000ms));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("A summary")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+e")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel() && viewModel()->session()->messages().size() == 2; }, 20000ms));
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("A summary"));
    EXPECT_TRUE(viewModel()->errorMessage().contains(QStringLiteral("--force-renderer-accessibility")))
        << viewModel()->errorMessage().toStdString();
}

// A question still capturing its context when a Show-in-Chat command's
// shortcut opens a fresh panel is not lost: it goes on in its own chat and is
// answered and stored, beside the command's chat in the fresh panel. (The
// capture is held on the copy made when the bar opened, until the fresh
// panel has replaced the old one.)
TEST_F(CommandBarDesktop, AQuestionStillCapturingWhenACommandOpensAFreshPanelIsAnsweredAndStored)
{
    AppSettings settings = AppSettings::makeDefault();
    settings.globalSystemPrompt = QStringLiteral("Mind the selection: {{selectedText}}");
    ASSERT_TRUE(store->save(settings));
    saveCommand(QStringLiteral("Explain"), QStringLiteral("Explain briefly"), OutputMode::showInChat,
                QStringLiteral("Ctrl+Alt+E"));
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Understood.")}));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Understood.")}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); })) << "the bar did not open with the focus";
    const QString question = QStringLiteral("asked before the command");
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), question}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->inputText() == question; }));
    const QPointer<CommandBarViewModel> first = viewModel();
    const SourceSnapshotPtr held = first->snapshot();
    ASSERT_TRUE(held->pid);
    held->selectedText.reset();
    held->selectionPending = true;
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return first && first->session()->messages().size() == 1; }));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+e")}));
    const bool replaced = waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return first.isNull();
    }, 10000ms);
    held->selectionPending = false;
    ASSERT_TRUE(replaced) << "the command did not open a fresh panel";
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2; }, 15000ms));
    EXPECT_EQ(viewModel()->session()->messages()[0].content, QStringLiteral("Explain briefly"));

    auto questionChat = [&]() -> QList<ChatMessage> {
        for (const Conversation& conversation : store->fetchConversations()) {
            const QList<ChatMessage> messages = store->fetchMessages(conversation.id);
            if (!messages.isEmpty() && messages.first().content == question)
                return messages;
        }
        return {};
    };
    ASSERT_TRUE(waitUntil([&] { return questionChat().size() == 2; }, 15000ms)) << "the question was lost";
    EXPECT_EQ(questionChat().at(1).role, MessageRole::assistant);
    EXPECT_FALSE(questionChat().at(1).content.isEmpty());
    EXPECT_TRUE(userTexts().join(QString()).contains(question));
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

// Programs that don't cooperate: a terminal, where Ctrl+V is a control
// character, and a Tk entry. The answer reaches what runs in them.
enum class ForeignSource { xterm, tkEntry };

class ReplaceIntoForeignApp : public CommandBarDesktop, public ::testing::WithParamInterface<ForeignSource> {};

TEST_P(ReplaceIntoForeignApp, TheAnswerArrivesInTheProgram)
{
    saveCommand(QStringLiteral("Suggest"), QStringLiteral("Suggest a command"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+G"));
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("received"));
    std::unique_ptr<ForeignApp> app;
    if (GetParam() == ForeignSource::xterm) {
        app = ForeignApp::xtermReadingLine(out);
    } else {
        app = ForeignApp::tk(QStringLiteral("wm title . {Kelm Tk Entry}\n"
                                            "entry .e -width 50 -textvariable value\n"
                                            "pack .e\n"
                                            "focus -force .e\n"
                                            "proc save {args} { set f [open {%1} w]; puts -nonewline $f $::value; "
                                            "close $f }\n"
                                            "trace add variable value write save\n")
                                 .arg(out));
    }
    ASSERT_TRUE(app->isReady());
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("text/plain"), "the user's clipboard"));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("git status")}));

    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+g")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 20000ms));
    EXPECT_TRUE(finished.first()) << viewModel()->errorMessage().toStdString();
    if (GetParam() == ForeignSource::xterm)
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")})); // ends the program's line
    EXPECT_TRUE(waitUntil([&] { return readFile(out) == QStringLiteral("git status"); })) << readFile(out).toStdString();
    EXPECT_FALSE(window() && window()->isVisible());
    EXPECT_TRUE(waitUntil([] { return clipboardAs(QStringLiteral("text/plain")) == "the user's clipboard"; }, 3000ms));
}

INSTANTIATE_TEST_SUITE_P(Programs, ReplaceIntoForeignApp,
                         ::testing::Values(ForeignSource::xterm, ForeignSource::tkEntry),
                         [](const auto& info) { return info.param == ForeignSource::xterm ? "xterm" : "tkEntry"; });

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

// A replace whose answer an error cuts half-way shows what came, with the
// error, so it can be copied; it is not pasted, nor by Paste to App.
TEST_F(CommandBarDesktop, ReplaceCutHalfWayShowsWhatCameWithTheErrorAndNeverPastesIt)
{
    saveCommand(QStringLiteral("Cut Fix"), QStringLiteral("Fix: {{selectedText}}"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+H"));
    PasteTarget::Options options;
    options.initialText = QStringLiteral("untouched");
    PasteTarget target(options);
    ASSERT_TRUE(target.isReady());
    const QJsonObject delta{
        {QStringLiteral("id"), QStringLiteral("chatcmpl-cut")},
        {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), QStringLiteral("Half of the fix")}}}}}}};
    server.enqueue(ScriptedResponse::sse({FakeLlmScripts::data(delta)})); // then the connection closes
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+h")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_FALSE(finished.first());
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible(); }));
    const QList<ChatMessage> shown = viewModel()->session()->messages();
    ASSERT_EQ(shown.size(), 2) << "what came is not shown";
    EXPECT_EQ(shown[1].content, QStringLiteral("Half of the fix"));
    EXPECT_FALSE(viewModel()->errorMessage().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return barDraws({QStringLiteral("Half of the fix")}); }));

    viewModel()->pasteLastAssistantMessage();
    EXPECT_EQ(viewModel()->errorMessage(), CommandBarViewModel::pasteRefusedErrorText);
    EXPECT_TRUE(window()->isVisible());
    spin(300ms);
    EXPECT_EQ(target.text(), QStringLiteral("untouched"));
}

// A long pasted question is sent whole, not cut at the input's default
// 32,767 characters.
TEST_F(CommandBarDesktop, ALongPastedQuestionIsSentWhole)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Read it all")}));
    QString question;
    for (int i = 0; question.size() < 40000; ++i)
        question += QStringLiteral("line %1 of a long paste; ").arg(i);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); })) << "the bar did not open with the focus";
    QGuiApplication::clipboard()->setText(question);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+v")}));
    ASSERT_TRUE(waitUntil([&] { return !viewModel()->inputText().isEmpty(); }));
    spin(100ms);
    EXPECT_EQ(viewModel()->inputText().size(), question.size()) << "the pasted text was cut";
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          15000ms));
    ASSERT_EQ(server.requests().size(), 1);
    QString sent;
    for (const QJsonValue& message : server.requests().first().json.value(QStringLiteral("messages")).toArray()) {
        if (message[QStringLiteral("role")].toString() == QStringLiteral("user"))
            sent = message[QStringLiteral("content")].toString();
    }
    EXPECT_TRUE(sent.contains(question.trimmed())) << "sent " << sent.size() << " characters";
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

    // Paste to App from that bar goes to the source, never to the window
    // in front when the bar hides.
    ASSERT_TRUE(barShownAndFocused() || waitUntil([&] { return barShownAndFocused(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    EXPECT_TRUE(waitUntil([&] { return source.text().contains(QStringLiteral("fixed text")); }, 10000ms))
        << source.text().toStdString();
    EXPECT_EQ(other.text(), QStringLiteral("other text"));
}

// The source quit while its answer was in the bar: Paste to App pastes into
// no other window; the bar comes back and says why.
TEST_F(CommandBarDesktop, PasteToAppPastesNowhereOnceTheSourceHasQuit)
{
    PasteTarget::Options otherOptions;
    otherOptions.title = QStringLiteral("Another Window");
    otherOptions.initialText = QStringLiteral("other text");
    PasteTarget other(otherOptions);
    ASSERT_TRUE(other.isReady());
    auto source = std::make_unique<PasteTarget>();
    ASSERT_TRUE(source->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("answer for a closed source")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("write it")));
    source.reset();

    BarHides hides(appState);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    ASSERT_TRUE(waitUntil([&] { return hides.count() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return window()->isShownPanel(); }, 10000ms)) << "the bar did not say why";
    EXPECT_EQ(viewModel()->errorMessage(), CommandBarController::pasteSkippedGoneText);
    EXPECT_EQ(viewModel()->session()->messages().size(), 2);
    EXPECT_EQ(other.text(), QStringLiteral("other text"));
    EXPECT_NE(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("answer for a closed source"));
}

TEST_F(CommandBarDesktop, BackgroundCommandShowsTheWidgetNotifiesAndStoresTheConversation)
{
    TestNotificationService service;
    NotificationServiceOnBus notifications(service);
    if (!notifications.ownsName())
        GTEST_SKIP() << "another notification service owns the name";
    ASSERT_TRUE(notifications.exported());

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
}

// While the store's worker writes another chat's large turn, a background
// command's answer is saved behind it there, not on the interface thread.
TEST_F(CommandBarDesktop, BackgroundCommandsAnswerIsSavedBehindALargeWriteOffTheInterfaceThread)
{
    TestNotificationService service;
    NotificationServiceOnBus notifications(service);
    if (!notifications.ownsName())
        GTEST_SKIP() << "another notification service owns the name";
    ASSERT_TRUE(notifications.exported());
    saveCommand(QStringLiteral("Digest"), QStringLiteral("Digest this"), OutputMode::runInBackground,
                QStringLiteral("Ctrl+Alt+D"));
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Short digest")}));

    auto hold = std::make_unique<HeldWorkerWrite>(*store);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+d")}));
    ASSERT_TRUE(waitUntil([&] { return store->pendingBackgroundWrites() == 2; }, 15000ms))
        << "the answer's save did not queue behind the worker's write";
    EXPECT_FALSE(hold->gaveUp()) << "the interface thread waited for the worker's write";
    EXPECT_TRUE(service.posted.isEmpty()) << "the notification follows the save";
    EXPECT_TRUE(store->fetchConversations().isEmpty());

    hold->release();
    ASSERT_TRUE(waitUntil([&] { return service.posted.size() == 1; }, 15000ms));
    EXPECT_EQ(service.posted[0].body, QStringLiteral("Short digest"));
    const QList<Conversation> stored = store->fetchConversations();
    ASSERT_EQ(stored.size(), 1);
    const QList<ChatMessage> messages = store->fetchMessages(stored[0].id);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[1].content, QStringLiteral("Short digest"));
    EXPECT_TRUE(waitUntil([&] { return !controller->backgroundTaskWindow()->isVisible(); }, 4000ms));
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

// Ctrl+C in a terminal interrupts the program running there: the bar never
// sends it, and reads what the user highlighted in the terminal instead.
TEST_F(CommandBarDesktop, TheSelectionOfATerminalIsReadWithoutInterruptingItsProgram)
{
    setBarPrompt(QStringLiteral("Selection: [{{selectedText}}]"));
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("interrupted"));
    ForeignApp terminal(QStringLiteral("xterm"),
                        {QStringLiteral("-T"), QStringLiteral("Kelm Terminal"), QStringLiteral("-geometry"),
                         QStringLiteral("100x30+50+50"), QStringLiteral("-e"), QStringLiteral("sh")},
                        QStringLiteral("trap 'echo int >> \"%1\"' INT\nprintf 'kelmword other\\n'\n"
                                       "while :; do sleep 60 & wait; done\n").arg(marker));
    ASSERT_TRUE(terminal.isReady());
    const auto front = DesktopApplications::frontmost();
    ASSERT_TRUE(front && front->isTerminal);

    // A double click on the first word highlights it (xterm then owns PRIMARY).
    spin(300ms);
    ASSERT_TRUE(xdotool({QStringLiteral("getactivewindow"), QStringLiteral("mousemove"), QStringLiteral("--window"),
                         QStringLiteral("%1"), QStringLiteral("12"), QStringLiteral("8"), QStringLiteral("click"),
                         QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("1")}));
    ASSERT_TRUE(waitUntil([&] { return primarySelectionTextOf(terminal.pid()) == QStringLiteral("kelmword"); }))
        << primarySelectionTextOf(terminal.pid()).value_or(QStringLiteral("(none)")).toStdString();

    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("About kelmword")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("what is this"))) << viewModel()->errorMessage().toStdString();
    EXPECT_TRUE(systemPromptSent().endsWith(QStringLiteral("Selection: [kelmword]"))) << systemPromptSent().toStdString();
    spin(300ms);
    EXPECT_FALSE(QFile::exists(marker)) << "the terminal's program got an interrupt";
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


// A screen reader reads the bar: its messages, its code blocks and its error
// row, through the accessibility bus.
TEST_F(CommandBarDesktop, TheAnswerCanBeReadFromTheAccessibilityBus)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText(
        {QStringLiteral("Readable answer with `inline code`.\n\n"), QStringLiteral("```python\nprint(\"spoken\")\n```\n")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("read to me")));
    viewModel()->session()->setErrorMessage(QStringLiteral("A visible error"));
    // A next question typed: the Send button shows.
    viewModel()->setInputText(QStringLiteral("and then?"));
    ASSERT_TRUE(waitUntil([&] {
        return barDraws({QStringLiteral("read to me"), QStringLiteral("Readable answer with"), QStringLiteral("spoken"),
                         QStringLiteral("A visible error"), QStringLiteral("and then?")});
    })) << "the bar does not show the conversation";

    const ProcessResult dump = run(QStringLiteral("/usr/bin/python3"),
                                   {QStringLiteral(KELM_A11Y_TREE), QString::number(QCoreApplication::applicationPid()),
                                    window()->title()});
    ASSERT_EQ(dump.exitCode, 0) << dump.err.toStdString();
    struct Element {
        QString role, name, text;
    };
    QList<Element> elements;
    for (const QByteArray& line : dump.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            elements.append({o[QStringLiteral("role")].toString(), o[QStringLiteral("name")].toString(),
                             o[QStringLiteral("text")].toString()});
    }
    auto reads = [&](const QString& words, const QString& role = {}) {
        for (const Element& e : elements)
            if ((role.isEmpty() || e.role == role) && (e.name.contains(words) || e.text.contains(words)))
                return true;
        return false;
    };
    EXPECT_TRUE(reads(QStringLiteral("read to me"))) << dump.out.toStdString();
    EXPECT_TRUE(reads(QStringLiteral("Readable answer with inline code.")));
    EXPECT_TRUE(reads(QStringLiteral("print(\"spoken\")")));
    EXPECT_TRUE(reads(QStringLiteral("A visible error"), QStringLiteral("alert")));
    // The bar's buttons drawn as symbols are buttons to a screen reader too.
    EXPECT_TRUE(reads(QStringLiteral("Send"), QStringLiteral("push button"))) << dump.out.toStdString();
    EXPECT_TRUE(reads(QStringLiteral("Dismiss error"), QStringLiteral("push button")));
}


// The bar's chat is drawn by the chat views: the model's reasoning shows
// while it streams, and its tool calls as a group of chips.
TEST_F(CommandBarDesktop, TheBarShowsStreamedReasoningAndToolCalls)
{
    offerSearchNotes(appState);
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    enqueueReasoningAndToolCall(server, 2500);

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    viewModel()->setInputText(QStringLiteral("what do my notes say about Kelm?"));
    viewModel()->submit();

    auto findNamed = [&](const QString& name) -> QQuickItem* {
        for (QQuickItem* item : itemsBelow(window()->rootObject()))
            if (item->objectName() == name && isDrawn(item))
                return item;
        return nullptr;
    };
    // Mid-stream: the reasoning is there, unfolded and marked live.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* reasoning = findNamed(QStringLiteral("reasoningBlock"));
        return reasoning && reasoning->property("reasoning").toString().contains(QStringLiteral("sum them up"));
    }, 5000ms)) << "no live reasoning while the answer streams";
    QQuickItem* live = findNamed(QStringLiteral("reasoningBlock"));
    EXPECT_TRUE(live->property("isStreaming").toBool());
    EXPECT_TRUE(live->property("isExpanded").toBool());
    EXPECT_TRUE(viewModel()->isStreaming());

    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          15000ms))
        << viewModel()->errorMessage().toStdString();
    spin(300ms);
    QQuickItem* calls = findNamed(QStringLiteral("toolCallsBlock"));
    ASSERT_TRUE(calls) << "no tool-call group in the bar";
    const QVariantList groups = calls->property("groups").toList();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("search_notes"));
    QQuickItem* stored = findNamed(QStringLiteral("reasoningBlock"));
    ASSERT_TRUE(stored) << "the stored answer lost its reasoning";
    EXPECT_FALSE(stored->property("isStreaming").toBool());
    // The user's text as typed: no Markdown, variables as chips.
    EXPECT_EQ(viewModel()->session()->messages()[0].content, QStringLiteral("what do my notes say about Kelm?"));
}

// Under a light and a dark palette, every line of a streamed answer (body,
// inline code, the code block's code, language and line numbers) reads at
// 4.5:1 or better, measured on a picture of the bar.
class AnswerContrast : public CommandBarDesktop, public ::testing::WithParamInterface<PaletteCase> {};

TEST_P(AnswerContrast, EveryLineOfAStreamedAnswerReadsAtLeastAtFourAndAHalfToOne)
{
    PaletteScope palette(paletteOf(GetParam()));
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    server.enqueue(FakeLlmScripts::openAiText(
        {QStringLiteral("The answer has body text with `inline code` in it.\n\n"),
         QStringLiteral("```cpp\nint answer = 42;\nreturn answer + 1;\nfor (int i = 0; i < 10; ++i) {}\n```\n"),
         QStringLiteral("> A quoted line.\n\n- a listed line\n")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("show me code")));
    ASSERT_TRUE(waitUntil([&] {
        return barDraws({QStringLiteral("body text with"), QStringLiteral("A quoted line."), QStringLiteral("a listed line")});
    })) << "the bar does not show the answer";
    // Frames for the rows just made (a grab straight after they were made
    // showed the code block's label unpainted).
    spin(500ms);
    // The bar grows with the answer: the picture waits for the content to
    // be laid out at its new size.
    const QImage shot = testsupport::grabContent(*window()).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), window()->size() * window()->devicePixelRatio())
        << "the bar was not drawn at its size: its content is " << window()->contentItem()->width() << " x "
        << window()->contentItem()->height();
    const qreal dpr = shot.width() / qreal(window()->width());

    QQuickItem* transcript = nullptr;
    for (QQuickItem* item : itemsBelow(window()->rootObject()))
        if (item->objectName() == QStringLiteral("chatTranscript"))
            transcript = item;
    ASSERT_TRUE(transcript);
    int measured = 0;
    for (QQuickItem* item : itemsBelow(transcript)) {
        const QByteArray kind = item->metaObject()->className();
        if (!(kind.startsWith("QQuickText") && !kind.startsWith("QQuickTextInput")) || !isDrawn(item))
            continue;
        const int lines = item->property("lineCount").toInt();
        const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (lines <= 0 || area.isEmpty())
            continue;
        const QString what = item->property("text").toString().left(60);
        for (int line = 0; line < lines; ++line) {
            const QRectF band(area.x(), area.y() + area.height() * line / lines, area.width(), area.height() / lines);
            const QRect pixels = QRect(QPoint(qRound(band.left() * dpr), qRound(band.top() * dpr)),
                                       QPoint(qRound(band.right() * dpr) - 1, qRound(band.bottom() * dpr) - 1))
                                     .intersected(shot.rect());
            if (pixels.isEmpty())
                continue;
            const double ratio = textContrastIn(shot, pixels);
            ++measured;
            EXPECT_GE(ratio, 4.5) << GetParam().name << " palette, line " << line << " of " << kind.constData()
                                  << " \"" << what.toStdString() << "\"";
        }
    }
    // Body, inline code, quote, list item, code (3 lines), numbers (3), label.
    EXPECT_GE(measured, 10);
}

INSTANTIATE_TEST_SUITE_P(Palettes, AnswerContrast, ::testing::Values(kLight, kDark),
                         [](const auto& info) { return std::string(info.param.name); });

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

// A burst of presses (twelve in about 300 ms) over a source whose selection
// only a copy can read: the last press's panel is the one used, and it has
// the selection the first press copied.
TEST_F(CommandBarDesktop, ABurstOfPressesKeepsTheCopiedSelection)
{
    setBarPrompt(QStringLiteral("The user selected: {{selectedText}}"));
    auto tk = ForeignApp::tk(QStringLiteral("wm title . \"Kelm Tk Burst\"\n"
                                            "wm geometry . 600x200+120+120\n"
                                            "text .t -width 50 -height 6\n"
                                            "pack .t -fill both -expand 1\n"
                                            ".t insert end \"burst of presses\\nnot this line\"\n"
                                            ".t tag add sel 1.0 {1.0 lineend}\n"
                                            "focus -force .t\n"));
    ASSERT_TRUE(tk->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Got it")}));

    QStringList keys{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("25")};
    for (int i = 0; i < 12; ++i)
        keys << QStringLiteral("alt+space");
    ASSERT_TRUE(xdotool(keys));
    // The panel of the last press handled, once it has the selection (or,
    // as before, never).
    waitUntil([&] {
        return barShownAndFocused() && !viewModel()->snapshot()->selectionPending
               && viewModel()->snapshot()->selectedText;
    }, 5000ms);
    ASSERT_TRUE(barShownAndFocused()) << "the bar did not open with the focus";
    EXPECT_EQ(viewModel()->snapshot()->selectedText.value_or(QString()), QStringLiteral("burst of presses"));

    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), QStringLiteral("use it")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->inputText() == QStringLiteral("use it"); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          15000ms));
    EXPECT_TRUE(systemPromptSent().contains(QStringLiteral("The user selected: burst of presses")))
        << systemPromptSent().toStdString();
}

// The screen's picture is taken when the bar opens only when something the
// bar can run looks at it (a prompt in force, or a saved command's prompt,
// naming {{screenshot}} or {{ocr}}), so it never slows the bar's first
// frame for nothing. When taken, it is taken before the bar is mapped:
// where the bar stands, it shows the window under it, not the bar nor a
// black box.
struct PictureCase {
    const char* name;
    const char* barPrompt;     // the default command-bar prompt; null: the built-in one
    const char* commandPrompt; // a saved command's prompt; null: no command
    bool pictureTaken;
};

class ScreenPictureAtOpen : public CommandBarDesktop, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(ScreenPictureAtOpen, IsTakenOnlyForAUseAndShowsTheSourceWhereTheBarStands)
{
    const PictureCase& c = GetParam();
    if (c.barPrompt)
        setBarPrompt(QString::fromUtf8(c.barPrompt));
    if (c.commandPrompt)
        saveCommand(QStringLiteral("Read the screen"), QString::fromUtf8(c.commandPrompt), OutputMode::showInChat, {});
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
    const std::shared_ptr<const ScreenGrab> grab = viewModel()->snapshot()->grab;
    ASSERT_EQ(grab != nullptr, c.pictureTaken);
    const std::optional<QByteArray> jpeg = viewModel()->session()->messages()[0].screenshotData;
    const bool screenshotSent = c.barPrompt && QByteArray(c.barPrompt).contains("{{screenshot}}");
    ASSERT_EQ(jpeg && !jpeg->isEmpty(), screenshotSent);
    if (!grab)
        return;

    // The mean colour of the bar's place, a few pixels in from its edges.
    auto barPlaceColour = [&](const QImage& image) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const double sx = double(image.width()) / screen->geometry().width();
        const double sy = double(image.height()) / screen->geometry().height();
        const QRect bar = window()->geometry();
        const QRect region(qRound(bar.x() * sx) + 4, qRound(bar.y() * sy) + 4, qRound(bar.width() * sx) - 8,
                           qRound(bar.height() * sy) - 8);
        EXPECT_TRUE(image.rect().contains(region));
        qint64 r = 0, g = 0, b = 0, n = 0;
        for (int y = region.top(); y <= region.bottom(); ++y) {
            for (int x = region.left(); x <= region.right(); ++x) {
                const QColor colour = image.pixelColor(x, y);
                r += colour.red();
                g += colour.green();
                b += colour.blue();
                ++n;
            }
        }
        return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
    };
    std::vector<std::pair<const char*, QImage>> pictures;
    for (const ScreenImage& screen : grab->screens)
        if (screen.primary)
            pictures.emplace_back("the picture", screen.image);
    if (screenshotSent)
        pictures.emplace_back("the screenshot sent", QImage::fromData(*jpeg, "JPG"));
    ASSERT_FALSE(pictures.empty());
    for (const auto& [what, image] : pictures) {
        ASSERT_FALSE(image.isNull()) << what;
        const QColor mean = barPlaceColour(image);
        EXPECT_NEAR(mean.red(), paint.red(), 12) << what << " " << mean.name().toStdString();
        EXPECT_NEAR(mean.green(), paint.green(), 12) << what << " " << mean.name().toStdString();
        EXPECT_NEAR(mean.blue(), paint.blue(), 12) << what << " " << mean.name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uses, ScreenPictureAtOpen,
    ::testing::Values(PictureCase{"barPromptNamesTheScreenshot", "Look: {{screenshot}}", nullptr, true},
                      PictureCase{"aSavedCommandNamesOcr", nullptr, "Read this: {{ocr}}", true},
                      PictureCase{"nothingNamesIt", "Selected: {{appContext}}", "Fix: {{selectedText}}", false},
                      PictureCase{"builtInPromptsOnly", nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A prompt that reads the screen, made after the bar opened without a
// picture (a command the bar's own tool created, then run in that bar),
// gets the screen as the user saw it with the bar out of the way: the window
// under the bar, not a black box, in the picture and the screenshot, and OCR
// reads the word the bar stood over.
TEST_F(CommandBarDesktop, APromptReadingTheScreenAfterTheBarOpenedSeesWhatIsUnderTheBar)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QSize barSize(CommandBarRules::panelWidth, CommandBarRules::minimumPanelHeight);
    const QRect bar(CommandBarRules::panelPosition(screen->availableGeometry(), barSize), barSize);
    // A green window around the bar's place, a word where the bar will stand.
    auto tk = ForeignApp::tk(QStringLiteral("wm title . \"Kelm Tk Under The Bar\"\n"
                                            "wm geometry . 800x200+%1+%2\n"
                                            ". configure -background \"#2a9d5c\"\n"
                                            "frame .f -width 800 -height 200 -background \"#2a9d5c\"\n"
                                            "pack .f\n"
                                            "label .l -text QUOKKA -font {Helvetica 26 bold} -background \"#2a9d5c\" "
                                            "-foreground black\n"
                                            "tkwait visibility .\n"
                                            "update\n"
                                            "place .l -x [expr {%3 - [winfo rootx .]}] -y [expr {%4 - [winfo rooty .]}] "
                                            "-anchor center\n"
                                            "focus -force .f\n")
                                 .arg(bar.x() - 100)
                                 .arg(bar.y() - 70)
                                 .arg(bar.center().x())
                                 .arg(bar.center().y()));
    ASSERT_TRUE(tk->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("A word on green")}));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); })) << "the bar did not open with the focus";
    ASSERT_FALSE(viewModel()->snapshot()->grab) << "nothing read the screen when the bar opened";
    const Command describe = saveCommand(QStringLiteral("Describe"), QStringLiteral("Describe: {{screenshot}} Text: {{ocr}}"),
                                         OutputMode::showInChat, {});
    viewModel()->executeCommand(describe);
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          30000ms))
        << viewModel()->errorMessage().toStdString();
    EXPECT_TRUE(barShownAndFocused()) << "the bar did not come back after the picture";

    const QString sent = viewModel()->session()->messages()[0].content;
    EXPECT_TRUE(sent.contains(QStringLiteral("QUOKKA"))) << sent.toStdString();
    const std::shared_ptr<const ScreenGrab> grab = viewModel()->snapshot()->grab;
    ASSERT_TRUE(grab);
    EXPECT_EQ(grab->maskedOwnWindows, 0);
    const std::optional<QByteArray> jpeg = viewModel()->session()->messages()[0].screenshotData;
    ASSERT_TRUE(jpeg && !jpeg->isEmpty());
    std::vector<std::pair<const char*, QImage>> pictures;
    for (const ScreenImage& image : grab->screens)
        if (image.primary)
            pictures.emplace_back("the picture", image.image);
    pictures.emplace_back("the screenshot sent", QImage::fromData(*jpeg, "JPG"));
    for (const auto& [what, image] : pictures) {
        ASSERT_FALSE(image.isNull()) << what;
        const double sx = double(image.width()) / screen->geometry().width();
        const double sy = double(image.height()) / screen->geometry().height();
        const QRect region(qRound(bar.x() * sx) + 4, qRound(bar.y() * sy) + 4, qRound(bar.width() * sx) - 8,
                           qRound(bar.height() * sy) - 8);
        qint64 r = 0, g = 0, b = 0, n = 0;
        for (int y = region.top(); y <= region.bottom(); ++y) {
            for (int x = region.left(); x <= region.right(); ++x) {
                const QColor colour = image.pixelColor(x, y);
                r += colour.red();
                g += colour.green();
                b += colour.blue();
                ++n;
            }
        }
        ASSERT_GT(n, 0) << what;
        // The green window with its black word, not a black box.
        EXPECT_GT(g / n, r / n + 40) << what;
        EXPECT_GT(g / n, 90) << what;
    }
}

// From the shortcut until the bar has the focus, what the user types goes to
// the bar, in order, never to the document in front; here the source is slow
// to give its selection (it is stopped: its read waits out its limit). The
// bar's own shortcut, and a command's that shows its answer in the bar.
TEST_F(CommandBarDesktop, KeysTypedBeforeTheBarShowsGoIntoTheBar)
{
    setBarPrompt(QStringLiteral("The user selected: {{selectedText}}"));
    saveCommand(QStringLiteral("Explain"), QStringLiteral("Explain: {{selectedText}}"), OutputMode::showInChat,
                QStringLiteral("Ctrl+Alt+E"));
    server.setFallback(FakeLlmScripts::openAiText({QStringLiteral("An answer")}));
    const struct {
        const char* opening;
        const char* keys;
    } openings[] = {{"the bar's shortcut", "alt+space"}, {"a command showing its answer in the bar", "ctrl+alt+e"}};
    for (const auto& opening : openings) {
        SCOPED_TRACE(opening.opening);
        controller->hideCommandBar();
        ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's clipboard"));
        PasteTarget::Options options;
        options.initialText = QStringLiteral("document");
        PasteTarget target(options);
        ASSERT_TRUE(target.isReady());
        ::kill(pid_t(target.pid()), SIGSTOP);
        struct Resume {
            qint64 pid;
            ~Resume() { ::kill(pid_t(pid), SIGCONT); }
        } resume{target.pid()};

        ASSERT_TRUE(xdotool({QStringLiteral("key"), QString::fromLatin1(opening.keys)}));
        spin(300ms);
        ASSERT_FALSE(barShownAndFocused()) << "the bar opened before the keys could be typed";
        ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                             QStringLiteral("hello there")}));
        EXPECT_TRUE(waitUntil([&] {
            return barShownAndFocused() && viewModel()->inputText() == QStringLiteral("hello there");
        }, 10000ms)) << "the bar holds \"" << (viewModel() ? viewModel()->inputText().toStdString() : std::string())
                     << "\"";
        ::kill(pid_t(target.pid()), SIGCONT);
        spin(500ms);
        EXPECT_EQ(target.text(), QStringLiteral("document"));
    }
}

// While the bar steps aside for a picture of the screen, the keys typed go to
// the bar when it is back, not to the terminal it uncovered.
TEST_F(CommandBarDesktop, KeysTypedWhileTheBarStepsAsideGoIntoTheBar)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("line"));
    auto terminal = ForeignApp::xtermReadingLine(out);
    ASSERT_TRUE(terminal->isReady());
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("A terminal")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); })) << "the bar did not open with the focus";
    const Command describe =
        saveCommand(QStringLiteral("Describe"), QStringLiteral("Describe: {{screenshot}}"), OutputMode::showInChat, {});
    viewModel()->executeCommand(describe);
    ASSERT_TRUE(waitUntil([&] { return !window()->isVisible(); }, 5000ms)) << "the bar never stepped aside";
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), QStringLiteral("touch INJECTED")}));
    ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                          30000ms))
        << viewModel()->errorMessage().toStdString();
    EXPECT_TRUE(waitUntil([&] { return barShownAndFocused() && viewModel()->inputText() == QStringLiteral("touch INJECTED"); }))
        << "the bar holds \"" << viewModel()->inputText().toStdString() << "\"";
    // The terminal's line holds nothing of it.
    controller->hideCommandBar();
    xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Kelm Terminal$"),
             QStringLiteral("windowactivate")});
    ASSERT_TRUE(terminal->waitUntilFrontmost());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(out); }));
    EXPECT_EQ(readFile(out), QString());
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

    BarHides hides(appState);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    ASSERT_TRUE(waitUntil([&] { return hides.count() == 1; }));
    if (!readOnly) {
        EXPECT_TRUE(target.waitForText(QStringLiteral("pasted answer")));
        spin(300ms);
        EXPECT_FALSE(window()->isVisible());
        EXPECT_TRUE(viewModel()->errorMessage().isEmpty());
    } else {
        // Finding that the paste was not taken waits on the application and
        // the accessibility bus, which a loaded machine makes slow.
        ASSERT_TRUE(waitUntil([&] { return window()->isShownPanel(); }, 20000ms)) << "the failure was not shown";
        EXPECT_TRUE(viewModel()->errorMessage().startsWith(QStringLiteral("Could not paste")))
            << viewModel()->errorMessage().toStdString();
        EXPECT_EQ(viewModel()->session()->messages().size(), 2);
        EXPECT_TRUE(target.text().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PasteToApp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "readOnlyField" : "editableField"; });

// --- Programs users run: several windows, GTK views, Tk, konsole -------------

// A bash program that reads `count` characters and writes them to `out`
// (what a paste into its terminal delivered), then waits.
QString charactersReader(const QString& out, int count)
{
    return QStringLiteral("trap '' INT\nIFS= read -r -n %2 line\nprintf '%s' \"$line\" > '%1'\n"
                          "while :; do sleep 60; done\n")
        .arg(out)
        .arg(count);
}

// Two windows of one xfce4-terminal process: the answer of a replace started
// in one is never typed into the other, where a shell would run it; Paste to
// App brings back the window the command started from.
TEST_F(CommandBarDesktop, ReplaceNeverTypesIntoAnotherWindowOfTheSameProgram)
{
    saveCommand(QStringLiteral("Suggest"), QStringLiteral("Suggest a command"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+G"));
    QTemporaryDir dir;
    const QString outA = dir.filePath(QStringLiteral("a"));
    const QString outB = dir.filePath(QStringLiteral("b"));
    const QString scriptB = dir.filePath(QStringLiteral("b.sh"));
    {
        QFile file(scriptB);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(charactersReader(outB, 12).toUtf8());
    }
    ForeignApp first(QStringLiteral("xfce4-terminal"),
                     {QStringLiteral("-T"), QStringLiteral("Kelm Window A"), QStringLiteral("--geometry"),
                      QStringLiteral("80x20+40+40"), QStringLiteral("-x"), QStringLiteral("bash")},
                     charactersReader(outA, 12));
    ASSERT_TRUE(first.isReady());
    const std::optional<DesktopApplication> windowA = DesktopApplications::frontmost();
    ASSERT_TRUE(windowA);
    // The second call hands its window to the running process and ends.
    run(QStringLiteral("xfce4-terminal"), {QStringLiteral("-T"), QStringLiteral("Kelm Window B"),
                                            QStringLiteral("--geometry"), QStringLiteral("80x20+700+40"),
                                            QStringLiteral("-x"), QStringLiteral("bash"), scriptB});
    std::optional<DesktopApplication> windowB;
    ASSERT_TRUE(waitUntil([&] {
        windowB = DesktopApplications::frontmost();
        return windowB && windowB->window != windowA->window && windowB->pid == first.pid();
    }, 15000ms)) << "the second window did not come up in the same process";

    DesktopApplications::activateWindow(windowA->window);
    ASSERT_TRUE(waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->window == windowA->window;
    }));
    const QByteArray stream = FakeLlmScripts::openAiTextStream({QStringLiteral("rm -rf build")});
    server.enqueue(ScriptedResponse::sse({stream.left(1), stream.mid(1)}, 2500));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+g")}));
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    // While the answer streams, the user moves to the other window.
    DesktopApplications::activateWindow(windowB->window);
    ASSERT_TRUE(waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->window == windowB->window;
    }));

    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_FALSE(finished.first()) << "the answer was typed into the other window";
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    EXPECT_EQ(viewModel()->errorMessage(), CommandBarController::pasteSkippedWindowText);
    ASSERT_EQ(viewModel()->session()->messages().size(), 2);
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("rm -rf build"));

    // Paste to App goes to window A, the one the command started from.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    ASSERT_TRUE(waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->window == windowA->window && !window()->isVisible();
    }, 10000ms));
    EXPECT_TRUE(waitUntil([&] { return readFile(outA) == QStringLiteral("rm -rf build"); }, 15000ms))
        << readFile(outA).toStdString();
    EXPECT_EQ(readFile(outB), QString());
}

// Two tabs of one terminator window: the answer of a replace started in
// the first is never typed into the second, which took the focus while it
// came (the X11 window is the same); Paste to App goes to the first tab
// once it has the focus again.
TEST_F(CommandBarDesktop, ReplaceNeverTypesIntoAnotherTabOfTheSameWindow)
{
    if (QStandardPaths::findExecutable(QStringLiteral("terminator")).isEmpty())
        GTEST_SKIP() << "terminator is not installed (scripts/deps.sh installs it)";
    saveCommand(QStringLiteral("Suggest"), QStringLiteral("Suggest a command"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+G"));
    QTemporaryDir dir;
    const QString outA = dir.filePath(QStringLiteral("a"));
    ForeignApp terminal(QStringLiteral("terminator"),
                        {QStringLiteral("-u"), QStringLiteral("-T"), QStringLiteral("Kelm Tabs"),
                         QStringLiteral("-x"), QStringLiteral("bash")},
                        charactersReader(outA, 12));
    ASSERT_TRUE(terminal.isReady());
    const qint32 pid = qint32(terminal.pid());
    // The first tab's terminal has the focus on the accessibility bus.
    ASSERT_TRUE(waitUntil([&] {
        const auto focus = QCoro::waitFor(AtspiAccessibility::focusedText(pid, 1000ms));
        return focus.ok() && focus.value.role == ATSPI_ROLE_TERMINAL;
    }, 15000ms));

    const QByteArray stream = FakeLlmScripts::openAiTextStream({QStringLiteral("rm -rf build")});
    server.enqueue(ScriptedResponse::sse({stream.left(1), stream.mid(1)}, 2500));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+g")}));
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    // While the answer streams, the user opens a second tab.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+t")}));

    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 15000ms));
    EXPECT_FALSE(finished.first()) << "the answer was typed into the other tab";
    ASSERT_TRUE(waitUntil([&] { return barShownAndFocused(); }));
    EXPECT_EQ(viewModel()->errorMessage(), FocusedElement::movedText());
    ASSERT_EQ(viewModel()->session()->messages().size(), 2);
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("rm -rf build"));
    EXPECT_EQ(readFile(outA), QString());

    // Back in the first tab, Paste to App puts it there.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->pid == pid && !window()->isVisible();
    }, 10000ms));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Page_Up")}));
    ASSERT_TRUE(waitUntil([&] {
        const auto focus = QCoro::waitFor(AtspiAccessibility::focusedText(pid, 1000ms));
        return focus.ok() && focus.value.element == viewModel()->snapshot()->focusedElement;
    }, 10000ms));
    viewModel()->onPasteToApp(QStringLiteral("rm -rf build"));
    EXPECT_TRUE(waitUntil([&] { return readFile(outA) == QStringLiteral("rm -rf build"); }, 15000ms))
        << readFile(outA).toStdString();
}

// konsole's accessible selection counts offsets without its scrollback and
// names another line; what the user highlighted is its PRIMARY selection.
TEST_F(CommandBarDesktop, TheLineHighlightedInKonsoleWithScrollbackIsTheSelection)
{
    setBarPrompt(QStringLiteral("Selection: [{{selectedText}}]"));
    {
        // As in a Kelm that has been running: the accessibility reader follows
        // focus changes from its first read on, so konsole's terminal is the
        // element it knows as focused.
        PasteTarget earlier;
        ASSERT_TRUE(earlier.isReady());
        auto reading = AtspiAccessibility::focusedText(qint32(earlier.pid()), 5000ms);
        ASSERT_TRUE(QCoro::waitFor(std::move(reading)).ok());
    }
    // The terminal's first row on the screen, from its accessible frame. A
    // Qt 5 program that finds the accessibility bus slow to answer at its
    // start (a loaded machine) stays off it: such a konsole is started again.
    std::unique_ptr<ForeignApp> konsole;
    std::optional<QRect> terminalFrame;
    QString walkState;
    for (int attempt = 0; attempt < 3 && !terminalFrame; ++attempt) {
        konsole = std::make_unique<ForeignApp>(
            QStringLiteral("konsole"), QStringList{QStringLiteral("--separate"), QStringLiteral("-e"), QStringLiteral("sh"),
                                                   QStringLiteral("-c"),
                                                   QStringLiteral("seq 1 80; while :; do sleep 60; done")});
        ASSERT_TRUE(konsole->isReady());
        waitUntil([&] {
            AxWalkLimits limits;
            limits.prunedRoles = {ATSPI_ROLE_MENU_BAR, ATSPI_ROLE_TOOL_BAR, ATSPI_ROLE_MENU};
            auto walking = AtspiAccessibility::focusedWindow(qint32(konsole->pid()), limits, 10000ms);
            const AxResult<AxWindowSnapshot> walked = QCoro::waitFor(std::move(walking));
            walkState = QStringLiteral("status %1 visited %2 cut %3")
                            .arg(axStatusName(walked.status))
                            .arg(walked.value.visited)
                            .arg(walked.value.cut);
            std::function<void(const AxNode&)> find = [&](const AxNode& node) {
                if (node.role == ATSPI_ROLE_TERMINAL && node.frame && node.frame->height() > 100)
                    terminalFrame = node.frame;
                for (const AxNode& child : node.children)
                    find(child);
            };
            if (walked.ok())
                find(walked.value.root);
            return terminalFrame.has_value();
        }, 20000ms);
    }
    ASSERT_TRUE(terminalFrame) << "konsole shows no terminal on the accessibility bus: " << walkState.toStdString();
    // A triple click on the top row highlights that line (the output has
    // scrolled: it is not the first line of the output).
    const QPoint row = terminalFrame->topLeft() + QPoint(30, 8);
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(row.x()), QString::number(row.y()),
                         QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("3"),
                         QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")}));
    QString highlighted;
    ASSERT_TRUE(waitUntil([&] {
        highlighted = primarySelectionTextOf(konsole->pid()).value_or(QString()).trimmed();
        return !highlighted.isEmpty();
    })) << "nothing highlighted";
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+$")).match(highlighted).hasMatch()) << highlighted.toStdString();
    ASSERT_NE(highlighted, QStringLiteral("1"));

    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("About that line")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("which line"))) << viewModel()->errorMessage().toStdString();
    const QRegularExpressionMatch sent =
        QRegularExpression(QStringLiteral("Selection: \\[(.*)\\]$"), QRegularExpression::DotMatchesEverythingOption)
            .match(systemPromptSent());
    ASSERT_TRUE(sent.hasMatch()) << systemPromptSent().toStdString();
    EXPECT_EQ(sent.captured(1).trimmed(), highlighted);
}

// The clipboard belongs to the user's programs: it is read only for a
// prompt that names it, and an owner that answers nothing (suspended) is
// left alone rather than waited on or replaced.
TEST_F(CommandBarDesktop, TheClipboardIsReadOnlyForAPromptThatNamesItAndASilentOwnerKeepsIt)
{
    ClipboardOwner owner({{QStringLiteral("text/plain"), "owned elsewhere"}});
    ASSERT_TRUE(owner.isOwning());
    PasteTarget target;
    ASSERT_TRUE(target.isReady());

    // No prompt names it: nobody asks its owner.
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("First answer")}));
    ASSERT_TRUE(askInTheBar(QStringLiteral("no clipboard here"))) << viewModel()->errorMessage().toStdString();
    // A read of our own, answered after any earlier request in the owner's
    // queue: its log is then complete. Asking for the list of formats alone
    // (the bar's text field does, to know whether it can paste) reads no
    // content.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("owned elsewhere"));
    ASSERT_TRUE(waitUntil([&] { return owner.requests().contains(QStringLiteral("UTF8_STRING")); }));
    QStringList contentRequests = owner.requests();
    contentRequests.removeAll(QStringLiteral("TARGETS"));
    EXPECT_EQ(contentRequests, QStringList{QStringLiteral("UTF8_STRING")}) << contentRequests.join(' ').toStdString();

    // A command that names it, while the owner is suspended: it runs without
    // it, and the owner keeps the clipboard.
    saveCommand(QStringLiteral("Use Clipboard"), QStringLiteral("Clipboard: [{{clipboardContent}}]"),
                OutputMode::runInBackground, QStringLiteral("Ctrl+Alt+U"));
    // (A hidden bar that holds a chat would come back instead.)
    viewModel()->resetChat();
    controller->hideCommandBar();
    ASSERT_TRUE(target.waitUntilFrontmost());
    owner.suspend();
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("Second answer")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+u")}));
    const bool ran = waitUntil([&] { return finished.size() == 1; }, 20000ms);
    owner.resume();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(userTexts().join(QString()).contains(QStringLiteral("Clipboard: []"))) << userTexts().join(' ').toStdString();
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("owned elsewhere"));
}

// A replace whose answer the program took but could not insert (a read-only
// GTK view fetches the clipboard on Ctrl+V) is no paste: the answer stays on
// the clipboard, and the bar says so.
TEST_F(CommandBarDesktop, AReplaceIntoAReadOnlyViewLeavesTheAnswerOnTheClipboard)
{
    ClipboardManager manager;
    ASSERT_TRUE(manager.isRunning());
    saveCommand(QStringLiteral("Rewrite"), QStringLiteral("Rewrite this"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+W"));
    auto view = ForeignApp::readOnlyGtkView(QStringLiteral("Words to read.\n"));
    ASSERT_TRUE(view->isReady());
    // Kelm's log says whether the focused text answered during the paste.
    QTemporaryDir logs;
    AppLogStore::shared().setDirectoryForTesting(logs.path());
    struct LogsBack {
        ~LogsBack() { AppLogStore::shared().setDirectoryForTesting(QString()); }
    } logsBack;
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's clipboard"));
    server.enqueue(FakeLlmScripts::openAiText({QStringLiteral("rewritten words")}));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+w")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 20000ms));
    AppLogStore::shared().flush();
    QString logged;
    for (const QString& name : QDir(logs.path()).entryList(QDir::Files))
        logged += readFile(logs.filePath(name));
    if (logged.contains(QStringLiteral("The focused text did not answer"))) {
        // "Nothing changed" is said only from reads that answered: where
        // GTK's replies did not reach Kelm in time, the fetch is the verdict,
        // and the user's clipboard is back.
        EXPECT_TRUE(finished.first()) << viewModel()->errorMessage().toStdString();
        EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("the user's clipboard"));
        return;
    }
    EXPECT_FALSE(finished.first()) << "reported as pasted";
    ASSERT_TRUE(waitUntil([&] { return window() && window()->isVisible(); }));
    EXPECT_TRUE(viewModel()->errorMessage().endsWith(QStringLiteral("Copied — press Ctrl+V")))
        << viewModel()->errorMessage().toStdString();
    ASSERT_EQ(viewModel()->session()->messages().size(), 2);
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("rewritten words"));
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("rewritten words"));
}

// Tk on X11 pastes at the cursor and keeps the selection; "Replace Selected
// Text" still replaces it, in a text widget and in an entry, also when the
// user copied the selection already (Tk copies it again without taking the
// clipboard anew, so nothing seems to change). A selection in another widget
// is not the focused field's: nothing of the field is deleted.
struct TkReplaceCase {
    const char* name;
    // Tcl making the widgets; the one whose content counts is written to
    // the file %1 after every change, and has the focus.
    const char* widgets;
    const char* highlighted; // the PRIMARY selection once ready
    bool userCopiedTheSelection;
    const char* sentSelection; // what the request carries after "Fix: "
    const char* answer;
    const char* expected;      // the focused widget's content after the paste
};

class ReplaceInTk : public CommandBarDesktop, public ::testing::WithParamInterface<TkReplaceCase> {};

TEST_P(ReplaceInTk, TheSelectionOfTheFocusedWidgetIsReplacedAndNothingElse)
{
    const TkReplaceCase& c = GetParam();
    saveCommand(QStringLiteral("Fix"), QStringLiteral("Fix: {{selectedText}}"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+F"));
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("content"));
    QString script = QStringLiteral("wm title . {Kelm Tk Replace}\n") + QString::fromUtf8(c.widgets).arg(out);
    if (c.userCopiedTheSelection)
        script += QStringLiteral("event generate .w <<Copy>>\n");
    auto tk = ForeignApp::tk(script);
    ASSERT_TRUE(tk->isReady());
    ASSERT_TRUE(waitUntil([&] { return primaryAsText() == c.highlighted; })) << primaryAsText().toStdString();
    if (c.userCopiedTheSelection)
        ASSERT_TRUE(waitUntil([&] { return clipboardAs(QStringLiteral("UTF8_STRING")) == c.highlighted; }));
    else
        ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's clipboard"));
    server.enqueue(FakeLlmScripts::openAiText({QString::fromUtf8(c.answer)}));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+f")}));
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 20000ms));
    EXPECT_TRUE(finished.first()) << viewModel()->errorMessage().toStdString();
    const QString sent = QStringLiteral("Fix: ") + QString::fromUtf8(c.sentSelection) + QStringLiteral("\"");
    EXPECT_TRUE(userTexts().join(QString()).contains(sent)) << userTexts().join(' ').toStdString();
    EXPECT_TRUE(waitUntil([&] { return readFile(out) == QString::fromUtf8(c.expected); }))
        << readFile(out).toStdString();
}

const char* const kTkText = "text .w -width 50 -height 4\n"
                            ".w insert end {keep teh words end}\n"
                            "proc save {} { set f [open {%1} w]; puts -nonewline $f [.w get 1.0 {end - 1 chars}]; close $f }\n"
                            "bind .w <<Modified>> { save; .w edit modified 0 }\n"
                            "pack .w\nupdate\n"
                            ".w tag add sel 1.5 1.14\n"
                            ".w mark set insert 1.14\n"
                            "focus -force .w\n";
const char* const kTkEntry = "entry .w -width 50 -textvariable value\n"
                             "set value {keep teh words end}\n"
                             "proc save {args} { set f [open {%1} w]; puts -nonewline $f $::value; close $f }\n"
                             "trace add variable value write save\n"
                             "pack .w\nupdate\n"
                             ".w selection range 5 14\n"
                             ".w icursor 14\n"
                             "focus -force .w\n";
// Text selected in a text widget; the cursor in an entry with none.
const char* const kTkEntryBesideASelection = "text .t -width 50 -height 3\n"
                                             ".t insert end {selected elsewhere}\n"
                                             "entry .w -width 50 -textvariable value -exportselection 1\n"
                                             "set value {entry ENTRYWORD}\n"
                                             "proc save {args} { set f [open {%1} w]; puts -nonewline $f $::value; close $f }\n"
                                             "trace add variable value write save\n"
                                             "pack .t .w\nupdate\n"
                                             ".t tag add sel 1.0 1.8\n"
                                             "focus -force .w\n"
                                             ".w icursor 0\n";

INSTANTIATE_TEST_SUITE_P(
    Widgets, ReplaceInTk,
    ::testing::Values(
        TkReplaceCase{"text", kTkText, "teh words", false, "teh words", "the words", "keep the words end"},
        TkReplaceCase{"entry", kTkEntry, "teh words", false, "teh words", "the words", "keep the words end"},
        TkReplaceCase{"textCopiedByTheUser", kTkText, "teh words", true, "teh words", "the words",
                      "keep the words end"},
        TkReplaceCase{"entryCopiedByTheUser", kTkEntry, "teh words", true, "teh words", "the words",
                      "keep the words end"},
        TkReplaceCase{"entryBesideASelectionElsewhere", kTkEntryBesideASelection, "selected", false, "", "REPLACED ",
                      "REPLACED entry ENTRYWORD"}),
    [](const auto& info) { return std::string(info.param.name); });

// The selection could not be read at all (no accessibility, and the copy
// could not be made while the clipboard's owner did not answer): the answer
// is shown in the bar with the reason and never pasted over the selection.
TEST_F(CommandBarDesktop, AReplaceWhoseSelectionCouldNotBeReadIsNotPastedOverIt)
{
    saveCommand(QStringLiteral("Fix"), QStringLiteral("Fix: {{selectedText}}"), OutputMode::replaceText,
                QStringLiteral("Ctrl+Alt+F"));
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("content"));
    auto tk = ForeignApp::tk(QStringLiteral("wm title . {Kelm Tk Replace}\n") + QString::fromUtf8(kTkText).arg(out));
    ASSERT_TRUE(tk->isReady());
    ASSERT_TRUE(waitUntil([&] { return primaryAsText() == "teh words"; })) << primaryAsText().toStdString();
    ClipboardOwner owner({{QStringLiteral("text/plain"), "owned elsewhere"}});
    ASSERT_TRUE(owner.isOwning());
    ASSERT_TRUE(tk->waitUntilFrontmost());
    owner.suspend();
    // The answer comes a little after the request; the owner answers again
    // by then, so the paste itself could be made.
    server.enqueue(ScriptedResponse::sse({FakeLlmScripts::openAiTextStream({QStringLiteral("the words")})}, 1500));
    QList<bool> finished;
    QObject::connect(controller.get(), &CommandBarController::commandRunFinished,
                     [&](const QString&, bool ok) { finished.append(ok); });
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+f")}));
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty(); }, 15000ms));
    owner.resume();
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 20000ms));
    EXPECT_FALSE(finished.first()) << "reported as pasted";
    EXPECT_EQ(viewModel()->errorMessage(), CommandBarController::pasteSkippedUnreadSelectionText);
    ASSERT_EQ(viewModel()->session()->messages().size(), 2);
    EXPECT_EQ(viewModel()->session()->messages()[1].content, QStringLiteral("the words"));
    spin(500ms);
    EXPECT_NE(readFile(out), QStringLiteral("keep the words end"));
    EXPECT_EQ(primaryAsText(), QByteArray("teh words"));
}

} // namespace

#include "CommandBarDesktopTest.moc"

// Pictures of the bar for the documentation, under the desktop's light or
// dark palette, and of the background-task widget. Pictures only, so it runs
// when asked for (KELM_SCREENSHOT_DIR set, as scripts/screenshots does).
TEST_F(CommandBarDesktop, Screenshots)
{
    if (qEnvironmentVariableIsEmpty("KELM_SCREENSHOT_DIR"))
        GTEST_SKIP() << "set KELM_SCREENSHOT_DIR to write the pictures";
    auto grab = [&](QQuickWindow* w, const QString& name) {
        spin(400ms);
        const QImage image = w->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(TestPictures::path(name)));
    };
    Command fix(QStringLiteral("Fix Grammar"), QStringLiteral("Fix the grammar: {{selectedText}}"), OutputMode::replaceText);
    fix.icon = QStringLiteral("text.cursor");
    Command sum(QStringLiteral("Summarize"), QStringLiteral("Summarize: {{selectedText}}"), OutputMode::showInChat);
    sum.icon = QStringLiteral("doc.on.doc");
    Command tr(QStringLiteral("Translate to French"), QStringLiteral("Translate: {{selectedText}}"),
               OutputMode::runInBackground);
    ASSERT_TRUE(store->save(fix) && store->save(sum) && store->save(tr));
    offerSearchNotes(appState);

    // The palette is the desktop's: a light run, and a dark one (the
    // "_dark" test) handed over by the platform theme as desktops do.
    {
        const QString suffix = TestPictures::desktopIsDark() ? QStringLiteral("-dark.png") : QStringLiteral(".png");
        if (controller->window())
            controller->hideCommandBar();
        controller = std::make_unique<CommandBarController>(appState, CommandBarController::Dependencies());
        current = controller.get();

        controller->showCommandBar();
        ASSERT_TRUE(waitUntil([&] { return window() && window()->isExposed(); }));
        grab(window(), QStringLiteral("commandbar-empty") + suffix);

        viewModel()->setInputText(QStringLiteral("/"));
        viewModel()->onInputChanged();
        ASSERT_TRUE(waitUntil([&] { return viewModel()->showCommandSuggestions(); }));
        grab(window(), QStringLiteral("commandbar-suggestions") + suffix);
        viewModel()->setInputText(QString());
        viewModel()->onInputChanged();

        // Twenty commands: the list scrolls inside the panel.
        QList<Command> more;
        for (const char* name : {"Explain Code", "Reply Politely", "Make Shorter", "Make Longer", "Bullet Points",
                                 "Find Action Items", "Write Commit Message", "Review Pull Request", "Draft Email",
                                 "Translate to German", "Simplify Wording", "Add Examples", "Check Facts",
                                 "Format as Table", "Extract Dates", "Name Variables", "Outline Talk"}) {
            Command command(QString::fromUtf8(name), QStringLiteral("{{selectedText}}"), OutputMode::showInChat);
            ASSERT_TRUE(store->save(command));
            more.append(command);
        }
        viewModel()->setInputText(QStringLiteral("/"));
        viewModel()->onInputChanged();
        ASSERT_TRUE(waitUntil([&] { return viewModel()->matchingCommands().size() == 20; }));
        for (int i = 0; i < 16; ++i)
            viewModel()->moveCommandSelectionDown();
        grab(window(), QStringLiteral("commandbar-suggestions-many") + suffix);
        viewModel()->setInputText(QString());
        viewModel()->onInputChanged();
        for (const Command& command : more)
            ASSERT_TRUE(store->deleteCommand(command.id));

        server.enqueue(FakeLlmScripts::openAiText(
            {QStringLiteral("The **command bar** opens over the application in front with `Alt+Space`; "
                            "its answer streams in as it is written:\n\n"),
             QStringLiteral("- `/` lists your saved commands\n- `Ctrl+Return` pastes the answer into that "
                            "application\n- `Esc` hides the bar\n\n"),
             QStringLiteral("A command's prompt can take what you selected:\n\n"
                            "```text\nFix the grammar: {{selectedText}}\n```\n"),
             QStringLiteral("Press `Ctrl+N` for a new chat.\n")}));
        viewModel()->setInputText(QStringLiteral("What can the command bar do?"));
        viewModel()->submit();
        ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                              15000ms));
        grab(window(), QStringLiteral("commandbar-answer") + suffix);

        QMetaObject::invokeMethod(window()->rootObject(), "toggleShortcuts");
        grab(window(), QStringLiteral("commandbar-actions") + suffix);
        QMetaObject::invokeMethod(window()->rootObject(), "dismissShortcuts");
        spin(400ms);

        viewModel()->resetChat();
        enqueueReasoningAndToolCall(server, 3000);
        viewModel()->setInputText(QStringLiteral("What do my notes say about Kelm?"));
        viewModel()->submit();
        ASSERT_TRUE(waitUntil([&] {
            for (const MessageSegment& segment : viewModel()->session()->streamingSegments())
                if (segment.kind() == MessageSegment::Kind::reasoning && segment.text().contains(QStringLiteral("sum them up")))
                    return true;
            return false;
        }, 10000ms));
        grab(window(), QStringLiteral("commandbar-reasoning") + suffix);
        ASSERT_TRUE(waitUntil([&] { return viewModel()->session()->messages().size() == 2 && !viewModel()->isStreaming(); },
                              15000ms));
        grab(window(), QStringLiteral("commandbar-tool-calls") + suffix);
    }

    if (TestPictures::desktopIsDark())
        return;
    BackgroundTaskWindow widget;
    widget.updateContent(QStringLiteral("Translate to French"), BackgroundTaskState::running);
    widget.showWidget();
    ASSERT_TRUE(waitUntil([&] { return widget.isExposed(); }));
    grab(&widget, QStringLiteral("background-widget.png"));
}

// The background pill: it is as wide as what it draws, and while a command
// runs its spinner shows on the dark pill and turns.
TEST(BackgroundPill, IsAsWideAsWhatItDrawsAndItsSpinnerShowsAndTurns)
{
    if (!haveDesktop())
        GTEST_SKIP() << "needs an X server (scripts/test-session.sh)";
    // As the controller does before it makes the pill (the test may run alone).
    registerCommandBarQmlTypes();
    BackgroundTaskWindow widget;
    widget.updateContent(QStringLiteral("Translate to French"), BackgroundTaskState::running);
    widget.showWidget();
    ASSERT_TRUE(waitUntil([&] { return widget.isExposed(); }));
    const auto named = [&](const char* name) -> QQuickItem* {
        for (QQuickItem* item : itemsBelow(widget.contentItem()))
            if (item->objectName() == QLatin1String(name))
                return item;
        return nullptr;
    };
    QQuickItem* title = named("commandName");
    QQuickItem* label = named("badgeText");
    ASSERT_TRUE(title && label);
    // The badge's row: the status icon (spinner or mark), then the label.
    QQuickItem* badgeRow = label->parentItem();
    QQuickItem* badge = badgeRow->parentItem();
    ASSERT_FALSE(badgeRow->childItems().isEmpty());
    QQuickItem* icon = badgeRow->childItems().first();

    struct Case {
        const char* name;
        BackgroundTaskState state;
    };
    const Case cases[] = {
        {"Translate to French", BackgroundTaskState::running},
        {"Translate to French", BackgroundTaskState::completed},
        {"Summarize the meeting notes for me", BackgroundTaskState::failed},
        {"Digest", BackgroundTaskState::running},
    };
    // Padding, logo, gap, the whole name, gap, badge, padding.
    const auto drawn = [&] { return 12 + 18 + 10 + title->implicitWidth() + 10 + badge->width() + 12; };
    // Qt reports the window's new width as soon as it asks for it; the content
    // takes it once the window manager has resized the window. Each case waits
    // for its own layout, so that no older size is still on its way when the
    // picture below waits for the content to have the window's size.
    const auto fitted = [&] {
        return std::abs(widget.width() - BackgroundTaskRules::fittedWidth(drawn())) <= 1
            && widget.contentItem()->width() == widget.width();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        widget.updateContent(QString::fromUtf8(c.name), c.state);
        EXPECT_TRUE(waitUntil(fitted)) << "the pill is " << widget.width() << " wide for " << drawn()
                                       << " drawn (name " << title->implicitWidth() << ", badge " << badge->width()
                                       << ")";
    }

    // The spinner's place once the pill has its width for this name (until
    // then the content is laid out for the one before), read after the
    // picture, which lays the content out as it draws it.
    widget.updateContent(QStringLiteral("Translate to French"), BackgroundTaskState::running);
    ASSERT_TRUE(waitUntil(fitted));
    const QImage first = testsupport::grabContent(widget);
    ASSERT_EQ(first.size(), widget.size() * widget.devicePixelRatio()) << "the pill was not drawn";
    const QRect area = icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height())).toAlignedRect();
    ASSERT_FALSE(area.isEmpty());
    // Against the badge it sits on.
    const QColor around = first.pixelColor(area.left() - 3, area.center().y());
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, contrast(luminance(around), luminance(first.pixelColor(x, y))));
    EXPECT_GE(best, 3.0) << "the spinner does not stand out from the pill";
    QQuickItem* spinner = named("badgeSpinner");
    ASSERT_TRUE(spinner && spinner->isVisible());
    const qreal angle = spinner->rotation();
    EXPECT_TRUE(waitUntil([&] { return spinner->rotation() != angle; })) << "the spinner does not turn";
}
