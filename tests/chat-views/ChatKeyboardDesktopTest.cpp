// The chat-history window as a keyboard user and a screen reader meet it: a
// real window under the test session's X server, built as the scene windows
// build it (its content in a Loader), driven by real key events (xdotool)
// and read over the accessibility bus (tests/support/a11y_tree.py).
#include "chat/ChatTestSupport.h"

#include "Core/Models/RecordIdentity.h"
#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/ChatHistory/ChatHistoryQml.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"

#include "SettingsDesktopSupport.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

using namespace chattest;
using settingstest::pressKey;
using testsupport::waitUntil;

namespace {

// The chat-history scene as SceneWindow.qml hosts it.
const char* const kChatScene = R"qml(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 900
    height: 600
    title: "Kelm Chat Keyboard"
    required property QtObject history
    Loader {
        anchors.fill: parent
        Component.onCompleted: setSource("qrc:/Features/ChatHistory/ChatHistoryView.qml", {viewModel: history})
    }
}
)qml";

class ChatKeyboardDesktop : public ChatTest {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        ChatTest::SetUp();
        registerChatHistoryQmlTypes();
    }

    void TearDown() override
    {
        window.reset();
        engine.reset();
        history.reset();
    }

    // Three conversations, newest first; the second holds an answer.
    void saveConversations()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QStringList topics = {QStringLiteral("Trip to Lyon"), QStringLiteral("Explain lifetimes"),
                                    QStringLiteral("Lentil soup")};
        for (int i = 0; i < topics.size(); ++i) {
            Conversation c(topics.at(i));
            c.updatedAt = now.addSecs(-60 * (i + 1));
            c.createdAt = c.updatedAt;
            ChatMessage question(MessageRole::user, QStringLiteral("About ") + topics.at(i));
            question.createdAt = c.updatedAt;
            QList<ChatMessage> messages{question};
            if (i == 1) {
                ChatMessage answer(MessageRole::assistant, QStringLiteral("A lifetime names how long a borrow lives."));
                answer.createdAt = c.updatedAt.addSecs(2);
                messages << answer;
            }
            ASSERT_TRUE(store->saveChat(c, messages));
            ASSERT_TRUE(store->save(c));
            ids << RecordIdentity::uuidText(c.id);
        }
        ASSERT_TRUE(store->save(ProviderConfig(ProviderType::openai, QStringLiteral("OpenAI"), QStringLiteral("gpt-4.1"),
                                               std::nullopt, true)));
        ASSERT_TRUE(store->save(ProviderConfig(ProviderType::anthropic, QStringLiteral("Anthropic"),
                                               QStringLiteral("claude-sonnet-4"), std::nullopt, false)));
    }

    void openWindow()
    {
        history = std::make_unique<ChatHistoryViewModel>(appState.get());
        history->setChatFactory([this](AppState* state, QObject* parent) {
            SharedChatSession::Dependencies deps;
            deps.streamFactory = model.factory();
            deps.titleGenerator = titles.generator();
            deps.delay = clock.delay();
            return new ChatWindowViewModel(state, std::move(deps), parent);
        });
        engine = std::make_unique<QQmlEngine>();
        ASSERT_NO_FATAL_FAILURE(settingstest::showScene(
            *engine, window, kChatScene, QUrl(QStringLiteral("qrc:/tests/chat/ChatKeyboardScene.qml")),
            {{QStringLiteral("history"), QVariant::fromValue<QObject*>(history.get())}}));
        ASSERT_TRUE(history->chat());
    }

    QQuickItem* find(const char* objectName) const { return settingstest::findFirstVisible(window.get(), objectName); }
    // The named item that has the keyboard (a list has it on its row).
    QString focused() const
    {
        for (QQuickItem* item = window->activeFocusItem(); item; item = item->parentItem())
            if (!item->objectName().isEmpty())
                return item->objectName();
        return {};
    }
    // Presses `key` and expects the keyboard on the item named `objectName`.
    void expectKeyMovesFocusTo(const char* key, const char* objectName)
    {
        pressKey(QString::fromLatin1(key));
        EXPECT_TRUE(waitUntil([&] { return focused() == QLatin1String(objectName); }, 5000))
            << key << " should reach " << objectName << "; the focus is on \"" << focused().toStdString() << "\" ("
            << (window->activeFocusItem() ? window->activeFocusItem()->metaObject()->className() : "nothing")
            << ")";
    }

    // What a screen reader meets in the window: one object per element.
    QList<QJsonObject> accessibleElements()
    {
        QProcess dump;
        dump.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KELM_A11Y_TREE),
                                                        QString::number(QCoreApplication::applicationPid()),
                                                        window->title()});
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
    static bool has(const QJsonObject& e, const char* state)
    {
        return e.value(QStringLiteral("states")).toVariant().toStringList().contains(QLatin1String(state));
    }
    static std::string describe(const QJsonObject& e)
    {
        return QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
    }
    static std::optional<QJsonObject> element(const QList<QJsonObject>& elements, const QString& role,
                                              const QString& name)
    {
        for (const QJsonObject& e : elements)
            if (e.value(QStringLiteral("role")).toString() == role && e.value(QStringLiteral("name")).toString() == name)
                return e;
        return std::nullopt;
    }

    QStringList ids;
    std::unique_ptr<ChatHistoryViewModel> history;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
};

} // namespace

// The whole window by keys alone: typing at once lands in the composer, Tab
// and Shift+Tab go round every control without a tab character typed, the
// list moves with the arrow keys and opens with Return.
TEST_F(ChatKeyboardDesktop, EveryControlIsReachedByTabAndTheListByArrows)
{
    ASSERT_NO_FATAL_FAILURE(saveConversations());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ChatWindowViewModel* chat = history->chat();

    settingstest::typeText(QStringLiteral("hello"));
    ASSERT_TRUE(waitUntil([&] { return chat->inputText() == QLatin1String("hello"); }, 5000))
        << "typed at open, the composer kept \"" << chat->inputText().toStdString() << "\"";
    EXPECT_EQ(focused(), QStringLiteral("chatInput"));

    // Forward from the composer: the model picker, Send, then round to the
    // toolbar and the list.
    expectKeyMovesFocusTo("Tab", "modelPicker");
    EXPECT_EQ(chat->inputText(), QStringLiteral("hello")) << "Tab typed into the composer";
    expectKeyMovesFocusTo("Tab", "sendButton");
    expectKeyMovesFocusTo("Tab", "searchButton");
    expectKeyMovesFocusTo("Tab", "newChatButton");
    expectKeyMovesFocusTo("Tab", "conversationList");
    expectKeyMovesFocusTo("Tab", "chatInput");
    // And back.
    expectKeyMovesFocusTo("shift+Tab", "conversationList");
    EXPECT_EQ(chat->inputText(), QStringLiteral("hello"));

    // The list: its ring starts on the first row; Down, Down, Up, then
    // Return opens the row under the ring.
    QQuickItem* list = find("conversationList");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->property("currentIndex").toInt(), 0);
    pressKey(QStringLiteral("Down"));
    pressKey(QStringLiteral("Down"));
    pressKey(QStringLiteral("Up"));
    EXPECT_TRUE(waitUntil([&] { return list->property("currentIndex").toInt() == 1; }, 5000))
        << list->property("currentIndex").toInt();
    EXPECT_TRUE(history->selectedConversationId().isEmpty()) << "moving the ring opened a conversation";
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return history->selectedConversationId() == ids.at(1); }, 5000));
    EXPECT_EQ(chat->session()->messages().size(), 2);
    EXPECT_EQ(focused(), QStringLiteral("conversationList"));

    // The model picker opens with Space; Down goes from its search to its
    // rows, Return picks the row under the ring; Escape closes it. Either
    // way the keyboard comes back to the picker.
    expectKeyMovesFocusTo("Tab", "chatInput");
    expectKeyMovesFocusTo("Tab", "modelPicker");
    QQuickItem* picker = find("modelPicker");
    const QString firstModel = chat->picker()->currentLabel();
    pressKey(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return picker->property("popupOpen").toBool(); }, 5000));
    pressKey(QStringLiteral("Down"));
    pressKey(QStringLiteral("Down"));
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return !picker->property("popupOpen").toBool(); }, 5000));
    EXPECT_NE(chat->picker()->currentLabel(), firstModel) << "Return did not pick the second row";
    EXPECT_TRUE(waitUntil([&] { return focused() == QLatin1String("modelPicker"); }, 5000)) << focused().toStdString();
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return picker->property("popupOpen").toBool(); }, 5000));
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return !picker->property("popupOpen").toBool(); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return focused() == QLatin1String("modelPicker"); }, 5000)) << focused().toStdString();
}

// What a screen reader reads: every control that takes the focus has a name
// and its role, the list's rows are items with the open one selected, and a
// stored answer is read-only text. Escape, wherever the focus is, stops an
// answer that streams.
TEST_F(ChatKeyboardDesktop, ControlsAreNamedOnTheBusAndEscapeStopsTheAnswer)
{
    ASSERT_NO_FATAL_FAILURE(saveConversations());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ChatWindowViewModel* chat = history->chat();
    history->select(ids.at(1));
    chat->setInputText(QStringLiteral("and borrows?"));
    ASSERT_TRUE(settingstest::waitForFrame(window.get()));

    const QList<QJsonObject> elements = accessibleElements();
    ASSERT_FALSE(elements.isEmpty()) << "nothing on the accessibility bus";
    for (const auto& [role, name] : std::initializer_list<std::pair<const char*, const char*>>{
             {"push button", "Search conversations"},
             {"push button", "New Chat"},
             {"push button", "Send"},
             {"combo box", "Model: gpt-4.1"},
             {"list", "Conversations"},
             {"list item", "Trip to Lyon"},
             {"list item", "Explain lifetimes"}}) {
        EXPECT_TRUE(element(elements, QString::fromLatin1(role), QString::fromLatin1(name)))
            << "no " << role << " \"" << name << "\" on the bus";
    }
    if (auto open = element(elements, QStringLiteral("list item"), QStringLiteral("Explain lifetimes")))
        EXPECT_TRUE(has(*open, "selected")) << describe(*open);
    int focusable = 0;
    bool answerRead = false;
    for (const QJsonObject& e : elements) {
        const QString role = e.value(QStringLiteral("role")).toString();
        const QString text = e.value(QStringLiteral("text")).toString() + e.value(QStringLiteral("name")).toString();
        if (text.contains(QStringLiteral("A lifetime names how long")) && role != QLatin1String("grouping")) {
            answerRead = true;
            EXPECT_FALSE(has(e, "editable")) << "the answer is announced as an editable field: " << describe(e);
        }
        if (!has(e, "focusable") || !has(e, "showing") || role == QLatin1String("scroll bar"))
            continue;
        ++focusable;
        // A text (a message one can select) is read by its text.
        const QString spoken = role == QLatin1String("label") ? e.value(QStringLiteral("name")).toString()
                                       + e.value(QStringLiteral("text")).toString()
                                                              : e.value(QStringLiteral("name")).toString();
        EXPECT_FALSE(spoken.trimmed().isEmpty()) << "a control without a name: " << describe(e);
    }
    EXPECT_TRUE(answerRead) << "the stored answer is not on the bus";
    EXPECT_GE(focusable, 6);

    // A streaming answer: the button turns into Stop; Escape stops it from
    // the composer and from the list, away from the chat pane.
    find("chatInput")->forceActiveFocus();
    for (const char* from : {"chatInput", "conversationList"}) {
        SCOPED_TRACE(from);
        const int turn = model.turns();
        model.enqueue(Script{{text(QStringLiteral("Borrows are"))}, std::nullopt, /*stall*/ true});
        chat->setInputText(QStringLiteral("and borrows?"));
        pressKey(QStringLiteral("Return"));
        ASSERT_TRUE(waitUntil([&] { return chat->session()->isStreaming(); }, 5000));
        EXPECT_EQ(find("sendButton")->property("text").toString(), QStringLiteral("Stop"));
        if (QLatin1String(from) == QLatin1String("conversationList"))
            expectKeyMovesFocusTo("shift+Tab", "conversationList");
        pressKey(QStringLiteral("Escape"));
        EXPECT_TRUE(waitUntil([&] { return !chat->session()->isStreaming(); }, 5000)) << "Escape did not stop the answer";
        EXPECT_TRUE(model.feed(turn)->cancelled());
        find("chatInput")->forceActiveFocus();
    }
}
