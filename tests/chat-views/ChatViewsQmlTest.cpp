// The chat views in real windows under the test session's X server: the
// transcript's live element and scrolling while an answer streams, and the
// history window over a real store. Takes the pictures chat-bubbles.png and
// chat-history.png for people to look at (TestPictures), and their "-dark"
// forms in the "_dark" run, whose desktop hands Qt a dark palette.
#include "chat/ChatTestSupport.h"

#include "Features/Chat/ChatTranscriptModel.h"
#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/Chat/ModelPickerModel.h"
#include "Features/ChatHistory/ChatHistoryQml.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "support/TestPictures.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>

using namespace chattest;

namespace {

// Paints a fixed picture in memory and returns it as JPG bytes, so the sample chat needs no image
// file and its screenshot is drawn the same way in each run.
QByteArray sampleScreenshot()
{
    QImage image(480, 300, QImage::Format_RGB32);
    image.fill(QColor(0x2b, 0x30, 0x3b));
    QPainter p(&image);
    p.fillRect(20, 20, 440, 36, QColor(0x3b, 0x82, 0xf6));
    p.fillRect(20, 76, 300, 14, QColor(0xcc, 0xcc, 0xcc));
    p.fillRect(20, 100, 380, 14, QColor(0xcc, 0xcc, 0xcc));
    p.fillRect(20, 124, 240, 14, QColor(0xcc, 0xcc, 0xcc));
    // Ends painting before the image is read, so that the encoder gets every bar.
    p.end();
    QByteArray bytes;
    // The buffer writes straight into bytes, with no cache of its own, so nothing has to be
    // flushed before the return.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

// Works on its own copy of the message and returns it, so the caller's message keeps its creation
// time.
ChatMessage at(ChatMessage m, const QDateTime& when)
{
    m.createdAt = when;
    return m;
}

// Builds one question and one answer that between them hold a context block, a screenshot,
// reasoning, tool calls, a table and a code block. One picture can then show all these kinds of
// content. The answer is dated five seconds after the question, which keeps their order clear.
QList<ChatMessage> sampleChat(const QDateTime& start)
{
    ChatMessage question(MessageRole::user, QStringLiteral("Explain this function and compare the options: int add(int a, int b) { return a + b; }"));
    question.setContextBlocks(QList<ContextBlock>{{QStringLiteral("Selected Text"), QStringLiteral("{{selectedText}}"),
                                                   QStringLiteral("int add(int a, int b) { return a + b; }")}});
    // The content holds the {{selectedText}} token that the context block names, not the selected
    // code itself.
    question.content = QStringLiteral("Explain this function and compare the options: {{selectedText}}");
    // Drops the one-line block stored above; the message ends up with the block set next, whose
    // code runs over four lines.
    question.contextBlocksData.reset();
    question.setContextBlocks(QList<ContextBlock>{{QStringLiteral("Selected Text"), QStringLiteral("{{selectedText}}"),
                                                   QStringLiteral("int add(int a, int b)\n{\n    return a + b;\n}")}});
    question.screenshotData = sampleScreenshot();

    ChatMessage answer(MessageRole::assistant, QString());
    // The one string goes both into the content and into the last segment below, so that the two
    // forms of the answer agree.
    const QString markdown = QStringLiteral(
        "Here is how the options **compare**:\n\n"
        "| Option | Speed | Notes |\n|---|---|---|\n| `add` inline | fast | no call |\n| function pointer | slower | indirect |\n\n"
        "A checked version:\n\n"
        "```cpp\n#include <limits>\n\nbool addChecked(int a, int b, int* out)\n{\n    return !__builtin_add_overflow(a, b, out);\n}\n```\n\n"
        "Use `addChecked` when inputs come from outside.");
    answer.content = markdown;
    // Segments are given in the order they came: reasoning, tool calls, then text. search_docs is
    // called twice with read_file in between, so calls of the same name are not neighbours.
    answer.setSegments(QList<MessageSegment>{
        MessageSegment::makeReasoning(QStringLiteral("The user wants a comparison.\nCheck overflow behaviour.\nLook up docs.")),
        MessageSegment::makeToolCalls({{QStringLiteral("c1"), QStringLiteral("search_docs"), QStringLiteral("{}"), QStringLiteral("3 results")},
                                       {QStringLiteral("c2"), QStringLiteral("read_file"), QStringLiteral("{}"), QStringLiteral("limits.h: ...")},
                                       {QStringLiteral("c3"), QStringLiteral("search_docs"), QStringLiteral("{}"), QStringLiteral("overflow builtins")}}),
        MessageSegment::makeText(markdown)});
    return {at(question, start), at(answer, start.addSecs(5))};
}

// Adds to the chat fixture what a test with a real window needs: a check for a display, show() to
// put a piece of QML into a window, and helpers to find items and type into them. The store, the
// scripted model and the application state come from the base.
class ChatViewsQml : public ChatTest {
protected:
    void SetUp() override
    {
        // Checked before the base is set up. GTEST_SKIP returns from SetUp, and GoogleTest then
        // leaves out the test body but still runs TearDown, so a TearDown added here must cope
        // with a base that was not set up.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X server (scripts/test-session.sh)";
        ChatTest::SetUp();
        // Done before the test body, since the types must be known when show() compiles QML that
        // uses them.
        registerChatHistoryQmlTypes();
    }

    // A window holding the item made from `qml`; context properties first.
    struct Shown {
        // The order of these three matters, as members are destroyed in reverse: the root item
        // goes first, then its window, and last the engine, which has to outlive the objects
        // created in it.
        std::unique_ptr<QQmlEngine> engine;
        std::unique_ptr<QQuickWindow> window;
        std::unique_ptr<QQuickItem> root;
        QImage grab() { return window->grabWindow(); }
    };
    // Returns null, with a failure already recorded, when either piece of QML does not give the
    // expected object, so callers assert on the result before using it. It uses EXPECT because the
    // ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<Shown> show(const QString& qml, const QVariantMap& properties, QSize size)
    {
        auto shown = std::make_unique<Shown>();
        shown->engine = std::make_unique<QQmlEngine>();
        // Set before the component is created, so the bindings find these names on their first
        // evaluation. The engine does not own the objects behind them; tests declare them before
        // the view, so that the view is destroyed first.
        for (auto it = properties.begin(); it != properties.end(); ++it)
            shown->engine->rootContext()->setContextProperty(it.key(), it.value());
        QQmlComponent component(shown->engine.get());
        // The QML comes from the string, and no file of this name is read. The URL only places it
        // in the chat folder, against which relative names are resolved.
        component.setData(qml.toUtf8(), QUrl(QStringLiteral("qrc:/Features/Chat/TestHost.qml")));
        // The cast gives null both when creation failed and when the object is not an item. The
        // unique_ptr owns the item, as create() leaves ownership to its caller.
        shown->root.reset(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_TRUE(shown->root) << component.errorString().toStdString();
        if (!shown->root)
            return nullptr;
        // An ApplicationWindow, as Kelm's chat windows are: its controls take
        // the window's palette, the desktop's.
        QQmlComponent host(shown->engine.get());
        // An ApplicationWindow starts out hidden, which leaves time to colour, size and fill it
        // before it is shown.
        host.setData("import QtQuick.Controls\nApplicationWindow {}", QUrl(QStringLiteral("qrc:/Features/Chat/TestWindow.qml")));
        shown->window.reset(qobject_cast<QQuickWindow*>(host.create()));
        EXPECT_TRUE(shown->window) << host.errorString().toStdString();
        if (!shown->window)
            return nullptr;
        // Taken from the application's palette, so the background follows a light or dark desktop.
        shown->window->setColor(QGuiApplication::palette().color(QPalette::Window));
        shown->window->resize(size);
        // This sets the visual parent only, so the item is drawn in the window but still belongs
        // to root.
        shown->root->setParentItem(shown->window->contentItem());
        // Set once and not bound: a later resize of the window would not reach the item.
        shown->root->setSize(QSizeF(size));
        shown->window->show();
        // Grabs and simulated clicks need a window that is really on screen, so nothing is handed
        // back before the X server has exposed it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(shown->window.get()));
        return shown;
    }

    // Items of the visual tree with that object name.
    static QList<QQuickItem*> itemsNamed(QQuickItem* item, const QString& name)
    {
        // Collects depth first, an item before its children, so the first entry is the outermost
        // one when matches are nested.
        QList<QQuickItem*> found;
        if (item->objectName() == name)
            found.append(item);
        // Follows the visual children because delegates made by a view often have no QObject
        // parent in the tree, and findChildren would miss them.
        for (auto* child : item->childItems())
            found += itemsNamed(child, name);
        return found;
    }

    // Sends one press and release for each byte, so the text has to be ASCII. The keys go to
    // whichever item has the focus, which the caller must set first.
    static void typeText(QWindow* window, const char* text)
    {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window, *c);
    }

    // Gives null when the property is missing, holds no object, or holds one that is not an item.
    static QQuickItem* itemProperty(QQuickItem* root, const char* name)
    {
        return qobject_cast<QQuickItem*>(root->property(name).value<QObject*>());
    }
};

} // namespace
// Both messages are set as stored ones before the view exists, so no turn runs and the live
// element has to be "none".
TEST_F(ChatViewsQml, BubbleSetRendersAndIsCaptured)
{
    auto session = makeSession();
    session->setMessages(sampleChat(QDateTime::currentDateTime()));
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/Chat\"\n"
                                    "ChatTranscriptView { session: theSession }"),
                     {{QStringLiteral("theSession"), QVariant::fromValue(session.get())}}, QSize(720, 900));
    ASSERT_TRUE(view);
    auto* transcript = qobject_cast<ChatTranscriptModel*>(view->root->property("transcript").value<QObject*>());
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->messageCount(), 2);
    EXPECT_EQ(transcript->liveElement(), QStringLiteral("none"));
    // Runs the event loop for a while so that the delegates are made and laid out before the tree
    // is searched for them.
    QTest::qWait(200);
    // A stored answer's reasoning and tool groups start folded; unfold one
    // of each for the picture.
    const auto reasoningBlocks = itemsNamed(view->window->contentItem(), QStringLiteral("reasoningBlock"));
    const auto toolBlocks = itemsNamed(view->window->contentItem(), QStringLiteral("toolCallsBlock"));
    // The sample answer has one reasoning segment and one segment of tool calls, hence exactly one
    // block of each.
    ASSERT_EQ(reasoningBlocks.size(), 1);
    ASSERT_EQ(toolBlocks.size(), 1);
    EXPECT_FALSE(reasoningBlocks.first()->property("isExpanded").toBool());
    // The value -1 stands for no open group; setting 0 below opens the first.
    EXPECT_EQ(toolBlocks.first()->property("expandedGroup").toInt(), -1);
    reasoningBlocks.first()->setProperty("isExpanded", true);
    toolBlocks.first()->setProperty("expandedGroup", 0);
    // Gives the unfolded blocks time to reach their full height before the picture is taken.
    QTest::qWait(400);
    const QImage image = view->grab();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(TestPictures::path(TestPictures::themedName(QStringLiteral("chat-bubbles")))));
}

// Holds the view to one rule: it scrolls to the end when the number of messages or live segments
// goes up, and stays put when only the text grows. The model is stalled, so the test decides when
// each piece arrives.
TEST_F(ChatViewsQml, LiveElementAndScrollFollowTheCounts)
{
    auto session = makeSession();
    QList<ChatMessage> many;
    // Even numbers are the user's and odd ones the assistant's. Thirty messages are more than a
    // view 400 high can show, so a scroll to the end has to move contentY.
    for (int i = 0; i < 30; ++i)
        many.append(ChatMessage(i % 2 ? MessageRole::assistant : MessageRole::user, QStringLiteral("Message %1").arg(i)));
    session->setMessages(many);
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/Chat\"\n"
                                    "ChatTranscriptView { session: theSession }"),
                     {{QStringLiteral("theSession"), QVariant::fromValue(session.get())}}, QSize(500, 400));
    ASSERT_TRUE(view);
    auto* list = itemProperty(view->root.get(), "listView");
    auto* transcript = qobject_cast<ChatTranscriptModel*>(view->root->property("transcript").value<QObject*>());
    ASSERT_TRUE(list && transcript);
    QTest::qWait(100);
    // First shown: not scrolled by itself.
    const qreal top = list->property("contentY").toReal();

    // The script has no events and stalls, so the turn stays open and the test pushes events
    // through feed(0).
    model.enqueue(Script{{}, std::nullopt, /*stall*/ true});
    int completions = 0;
    start(*session, QStringLiteral("go"), {}, &completions);
    // The turn has begun but no text has come yet, which is the "typing" state.
    ASSERT_TRUE(spinUntil([&] { return transcript->liveElement() == QStringLiteral("typing"); }));
    QTest::qWait(100);
    const qreal afterMessage = list->property("contentY").toReal();
    EXPECT_GT(afterMessage, top); // a new message scrolls to the end

    model.feed(0)->push(text(QStringLiteral("First words")));
    // The first piece of text turns the live element from "typing" into "bubble".
    ASSERT_TRUE(spinUntil([&] { return transcript->liveElement() == QStringLiteral("bubble"); }));
    QTest::qWait(100);
    const qreal afterSegment = list->property("contentY").toReal();

    // Growing text inside the last segment does not scroll, even when it
    // makes the content taller.
    list->setProperty("contentY", afterSegment - 50);
    // The list now stands 50 above its last position, so any scroll to the end would show as a
    // change. The five pieces are plain text and join the segment already open.
    for (int i = 0; i < 5; ++i)
        model.feed(0)->push(text(QStringLiteral("\n\nmore text line %1").arg(i)));
    QTest::qWait(150);
    EXPECT_EQ(transcript->liveSegmentCount(), 1);
    // An exact comparison is right here, because the value was set by hand and nothing may have
    // touched it since.
    EXPECT_EQ(list->property("contentY").toReal(), afterSegment - 50);

    // A new segment (reasoning) does.
    model.feed(0)->push(reasoning(QStringLiteral("hmm")));
    QTest::qWait(150);
    // Reasoning cannot join a text segment, so it opens a second one, and that new count is what
    // scrolls the list.
    EXPECT_EQ(transcript->liveSegmentCount(), 2);
    EXPECT_GT(list->property("contentY").toReal(), afterSegment - 50);

    // The turn would stall for ever, so it is cancelled and its feed ended. The wait for the
    // completion follows because completions is a local variable whose address went into start().
    session->cancelStreaming();
    model.feed(0)->end();
    spinUntil([&] { return completions > 0; });
}

TEST_F(ChatViewsQml, HistoryWindowWithAFewDozenConversations)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QStringList topics = {
        "Quarterly report outline", "Fix flaky CI job", "Recipe: lentil soup", "Trip to Lyon — itinerary",
        "Explain Rust lifetimes", "Email to the landlord", "SQL index advice", "Birthday gift ideas",
        "Summarize meeting notes", "Résumé wording", "Translate menu to German", "Kubernetes probe settings",
        "Book club questions", "Regex for dates", "Workout plan", "Garden watering schedule",
        "Refactor the parser", "Compare two laptops", "Cover letter draft", "Qt layout question",
        "Budget spreadsheet formulas", "Poem for Anna", "Debug segfault in worker", "Learning French plan",
        "Tax deadlines", "Bike maintenance", "Docker image size", "Interview prep: system design",
        "Rename variables", "Holiday packing list", "Photo editing tips", "Explain OAuth device flow",
        "Moving checklist", "Coffee grind sizes", "Write release notes", "Plan team offsite"};
    // Filled in the loop with the id of the one conversation that gets the full sample chat.
    QUuid open;
    // The index runs from newest to oldest. Index 5 lies 17 hours into yesterday and index 10 lies
    // 12 hours into it; index 11 is three days back and index 35 is 27 days back. Each of the
    // three groups therefore has entries.
    for (int i = 0; i < topics.size(); ++i) {
        Conversation c(topics.at(i));
        // Five today, six yesterday, the rest older, whatever the time of day.
        const QDateTime startOfToday(now.date(), QTime(0, 0));
        // Clamped to midnight, or a run just after it would put some of the five into yesterday.
        // At 00:02, index 4 would be 23:57 of the day before and becomes 00:00.
        if (i < 5)
            c.updatedAt = std::max(startOfToday, now.addSecs(-60 * (i + 1)));
        else if (i < 11)
            c.updatedAt = startOfToday.addDays(-1).addSecs(3600 * (22 - i));
        else
            c.updatedAt = startOfToday.addDays(-(i - 8)).addSecs(3600 * 12);
        c.createdAt = c.updatedAt;
        QList<ChatMessage> messages;
        // Only this conversation gets the question and answer with all kinds of content; the
        // others have their topic as a single message.
        if (i == 1) {
            messages = sampleChat(c.updatedAt);
            open = c.id;
        } else {
            messages = {at(ChatMessage(MessageRole::user, topics.at(i)), c.updatedAt)};
        }
        ASSERT_TRUE(store->saveChat(c, messages));
        // The conversation is written last, so the stored record ends with the dates set above, on
        // which the grouping depends.
        ASSERT_TRUE(store->save(c));
    }
    ProviderConfig provider(ProviderType::anthropic, QStringLiteral("Anthropic"), QStringLiteral("claude-sonnet-4"),
                            std::nullopt, true);
    ASSERT_TRUE(store->save(provider));

    ChatHistoryViewModel history(appState.get());
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/ChatHistory\"\n"
                                    "ChatHistoryView { viewModel: theHistory }"),
                     {{QStringLiteral("theHistory"), QVariant::fromValue(static_cast<QObject*>(&history))}},
                     QSize(1100, 720));
    ASSERT_TRUE(view);
    ASSERT_TRUE(history.chat()); // made on first appearance
    EXPECT_EQ(history.count(), topics.size());
    EXPECT_EQ(history.groupTitles(), (QStringList{"Today", "Yesterday", "Older"}));
    // The label shows the name of the model, not that of the provider.
    EXPECT_EQ(history.chat()->picker()->currentLabel(), QStringLiteral("claude-sonnet-4"));

    history.select(RecordIdentity::uuidText(open));
    // Checked without a wait, so select() has to load the messages before it returns.
    EXPECT_EQ(history.chat()->session()->messages().size(), 2);
    history.toggleSearch();
    QTest::qWait(500);
    const QImage image = view->grab();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(TestPictures::path(TestPictures::themedName(QStringLiteral("chat-history")))));

    // Deleting from the window's model removes the row.
    history.deleteConversation(RecordIdentity::uuidText(open));
    EXPECT_EQ(history.count(), topics.size() - 1);
    // The deleted conversation was the open one, so the chat pane has to be emptied as well.
    EXPECT_FALSE(history.chat()->session()->hasContent());
}

// Checks that a change made straight in the store, not through the window, leaves the user where
// they were: the same row at the top and the same conversation selected.
TEST_F(ChatViewsQml, HistoryListKeepsItsScrollAndSelectionWhenTheStoreChangesElsewhere)
{
    const QDateTime now = QDateTime::currentDateTime();
    QList<Conversation> saved;
    for (int i = 0; i < 60; ++i) {
        Conversation c(QStringLiteral("Conversation %1").arg(i));
        // One minute apart, newest first: index 0 is 60 seconds old and index 59 is 3600 seconds
        // old.
        c.updatedAt = now.addSecs(-60 * i - 60);
        c.createdAt = c.updatedAt;
        ASSERT_TRUE(store->save(c));
        saved.append(c);
    }
    ChatHistoryViewModel history(appState.get());
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/ChatHistory\"\n"
                                    "ChatHistoryView { viewModel: theHistory }"),
                     {{QStringLiteral("theHistory"), QVariant::fromValue(static_cast<QObject*>(&history))}},
                     QSize(900, 600));
    ASSERT_TRUE(view);
    // value(0) gives null for an empty result, where first() would need at least one entry.
    QQuickItem* list = itemsNamed(view->root.get(), QStringLiteral("conversationList")).value(0);
    ASSERT_NE(list, nullptr);

    // The user scrolls down the list and opens a conversation there.
    list->setProperty("contentY", 900.0);
    QTest::qWait(100);
    // Read back and not taken as 900, since the list may settle elsewhere. The check below makes
    // sure it is well away from the top, where a jump could go unseen.
    const qreal scrolled = list->property("contentY").toReal();
    ASSERT_GT(scrolled, 500.0);
    // Finds the conversation under a point near the top edge of the list. indexAt takes content
    // coordinates, so contentY is added: at 900 the point is (40, 945). It returns -1 where there
    // is no row. Comparing ids and not offsets lets contentY change when a row is added above, as
    // long as the same row stays in view.
    const auto topId = [&] {
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 40.0),
                                  Q_ARG(qreal, list->property("contentY").toReal() + 45.0));
        return history.data(history.index(row), ChatHistoryViewModel::ConversationIdRole).toString();
    };
    const QString top = topId();
    ASSERT_FALSE(top.isEmpty());
    const QString opened = RecordIdentity::uuidText(saved.at(35).id);
    history.select(opened);

    // Each entry pairs a text for the failure trace with the change to make. The changes add up:
    // the second runs on the store as the first left it.
    struct Change {
        const char* what;
        std::function<void()> make;
    } changes[] = {
        {"a title generated for another conversation",
         [&] {
             // The copy keeps its id, so saving it updates the existing row and adds none.
             Conversation renamed = saved.at(3);
             renamed.title = QStringLiteral("A generated title");
             ASSERT_TRUE(store->save(renamed));
         }},
        {"a chat saved by the command bar",
         [&] { ASSERT_TRUE(store->saveChat(Conversation(QStringLiteral("From the bar")), {})); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // Gives the event loop time to bring the change to the model and the list.
        QTest::qWait(150);
        EXPECT_EQ(topId(), top) << "the list jumped";
        EXPECT_EQ(history.selectedConversationId(), opened);
        // Looks the row up again by id, because an added conversation may have shifted it. An
        // invalid index means that it is gone from the list.
        const QModelIndex selectedRow = [&] {
            for (int row = 0; row < history.rowCount(); ++row) {
                if (history.data(history.index(row), ChatHistoryViewModel::ConversationIdRole).toString() == opened)
                    return history.index(row);
            }
            return QModelIndex();
        }();
        ASSERT_TRUE(selectedRow.isValid());
        EXPECT_TRUE(selectedRow.data(ChatHistoryViewModel::IsSelectedRole).toBool());
    }
    // The rename adds nothing and the new chat adds one, so 60 becomes 61.
    EXPECT_EQ(history.count(), 61);
}

TEST_F(ChatViewsQml, ChatPaneSendsOnReturnOnly)
{
    SharedChatSession::Dependencies deps;
    deps.streamFactory = model.factory();
    deps.titleGenerator = titles.generator();
    deps.delay = clock.delay();
    ChatWindowViewModel vm(appState.get(), std::move(deps));
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/Chat\"\n"
                                    "ChatDetailView { viewModel: theChat }"),
                     {{QStringLiteral("theChat"), QVariant::fromValue(static_cast<QObject*>(&vm))}}, QSize(700, 500));
    ASSERT_TRUE(view);
    const auto inputs = itemsNamed(view->window->contentItem(), QStringLiteral("chatInput"));
    ASSERT_EQ(inputs.size(), 1);
    QQuickItem* input = inputs.first();
    // Key events go to the focused item, so without this the typed text would not reach the input.
    input->forceActiveFocus();
    QTest::qWait(50);

    // Shift-Return never sends; Return sends the trimmed text.
    typeText(view->window.get(), "  hello");
    // The view model holds the text just as typed; the leading spaces are removed only on sending.
    EXPECT_EQ(vm.inputText(), QStringLiteral("  hello"));
    QTest::keyClick(view->window.get(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_TRUE(vm.session()->messages().isEmpty());
    // Queued before the key press, so that the answer is ready whenever the turn asks for it.
    model.enqueue(Script{{text(QStringLiteral("Hi there.")), finish()}});
    QTest::keyClick(view->window.get(), Qt::Key_Return);
    // The scripted answer may already have come in.
    ASSERT_GE(vm.session()->messages().size(), 1);
    EXPECT_EQ(vm.session()->messages().first().content, QStringLiteral("hello"));
    EXPECT_EQ(vm.inputText(), QString());
    // The field and the view model hold the text separately, so both are checked to be empty.
    EXPECT_EQ(input->property("text").toString(), QString());
    // The number of turns is part of the condition because the turn starts from the event loop,
    // and a wait on streaming alone might end before the model was asked.
    ASSERT_TRUE(spinUntil([&] { return model.turns() == 1 && !vm.session()->isStreaming(); }));
    EXPECT_EQ(vm.session()->messages().size(), 2);

    // Blank input: Return reaches sendMessage, which sends nothing.
    typeText(view->window.get(), "   ");
    QTest::keyClick(view->window.get(), Qt::Key_Return);
    // Leaves time for a turn sent by mistake to start, without which the unchanged count would
    // prove little.
    spinFor(50);
    EXPECT_EQ(model.turns(), 1);
    EXPECT_FALSE(vm.canSend());
}

TEST_F(ChatViewsQml, PickingAModelClosesThePopoverAndChoosesIt)
{
    // The flag at the end is true only for this provider, and its model is the one the picker
    // shows at first.
    ProviderConfig first(ProviderType::openai, QStringLiteral("OpenAI"), QStringLiteral("gpt-4.1"), std::nullopt, true);
    ProviderConfig second(ProviderType::anthropic, QStringLiteral("Anthropic"), QStringLiteral("claude-sonnet-4"),
                          std::nullopt, false);
    ASSERT_TRUE(store->save(first));
    ASSERT_TRUE(store->save(second));
    // No message is sent in this test, so the default dependencies will do.
    ChatWindowViewModel vm(appState.get());
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/Chat\"\n"
                                    "ChatDetailView { viewModel: theChat }"),
                     {{QStringLiteral("theChat"), QVariant::fromValue(static_cast<QObject*>(&vm))}}, QSize(700, 500));
    ASSERT_TRUE(view);
    // The button's label, and the button around it.
    QQuickItem* label = itemsNamed(view->window->contentItem(), QStringLiteral("pickerLabel")).value(0);
    ASSERT_NE(label, nullptr);
    QQuickItem* button = label;
    // Climbs from the label to the nearest ancestor that has a popupOpen property. An invalid
    // variant means that an item lacks it, and the climb ends at null if none has it.
    while (button && !button->property("popupOpen").isValid())
        button = button->parentItem();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(vm.picker()->currentLabel(), QStringLiteral("gpt-4.1"));

    const auto clickOn = [&](QQuickItem* item) {
        // Scene coordinates are also those of the window, so the mapped centre can be used for the
        // click as it is.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view->window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    };
    const auto popupOpen = [&] { return button->property("popupOpen").toBool(); };
    // The popover's rows that show Claude.
    const auto rows = [&] {
        QList<QQuickItem*> shown;
        QList<QQuickItem*> pending{view->window->contentItem()};
        // Walks the whole scene breadth first, from the window's content item, since the popover
        // is not a child of the button.
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            pending += item->childItems();
            // A row is known by having isSelected together with the wanted model name. Visibility
            // takes in the ancestors too, so rows of a closed popover do not count.
            if (item->isVisible() && item->property("isSelected").isValid()
                && item->property("model").toString() == QStringLiteral("claude-sonnet-4"))
                shown.append(item);
        }
        return shown;
    };
    // A search typed before, so that picking is seen to empty it.
    vm.picker()->setSearchText(QStringLiteral("claude"));
    clickOn(label);
    // The search text leaves one matching row, and waiting for both conditions avoids a click
    // before the rows exist.
    ASSERT_TRUE(spinUntil([&] { return popupOpen() && rows().size() == 1; }));
    clickOn(rows().first());

    ASSERT_TRUE(spinUntil([&] { return !popupOpen(); })) << "the popover stayed open after a pick";
    // The id is made with the config, before it is saved, so it can be compared without reading
    // the store again.
    EXPECT_EQ(vm.picker()->selectedId(), std::optional<QUuid>(second.id));
    EXPECT_EQ(vm.picker()->currentLabel(), QStringLiteral("claude-sonnet-4"));
    EXPECT_EQ(vm.picker()->searchText(), QString());
}

TEST_F(ChatViewsQml, LongReasoningShowsOnlyTheRowsInItsBoxAndGrowsAtItsEnd)
{
    // 2 MB of reasoning, as a thinking model streams it: laid out whole, it
    // took minutes; only the rows in the box (and near it) are made.
    const QString line = QStringLiteral("Let me check the second case again: if the list is empty the total stays zero.\n");
    // The line has 79 characters, so 2097152 / 79 gives 26546 whole lines, or 2097134 characters.
    QString reasoning = line.repeated(2 * 1024 * 1024 / line.size());
    auto view = show(QStringLiteral("import QtQuick\nimport \"qrc:/Features/Chat\"\n"
                                    "ReasoningBlock { isStreaming: true }"),
                     {}, QSize(500, 300));
    ASSERT_TRUE(view);
    view->root->setProperty("reasoning", reasoning);
    // Lists the visible text items below the block, which are the rows that have really been
    // built.
    auto rowsMade = [&] {
        QList<QQuickItem*> out;
        QList<QQuickItem*> pending{view->root.get()};
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            // The C++ class behind TextEdit is private to Qt Quick, so it is tested by name;
            // inherits() also accepts types derived from it.
            if (item->inherits("QQuickTextEdit") && item->isVisible())
                out.append(item);
            pending += item->childItems();
        }
        return out;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!rowsMade().isEmpty(), 5000);
    auto charactersMade = [&] {
        qsizetype characters = 0;
        for (QQuickItem* row : rowsMade())
            characters += row->property("text").toString().size();
        return characters;
    };
    const QList<QQuickItem*> made = rowsMade();
    EXPECT_LT(made.size(), 10);
    // Less than a twentieth of the text may be laid out; counting rows alone would not notice a
    // few huge ones.
    EXPECT_LT(charactersMade(), 100'000) << "of " << reasoning.size();
    // The text is one line repeated, so this holds only if the row starts at a line break and not
    // in the middle of a line.
    EXPECT_TRUE(made.first()->property("text").toString().startsWith(line));
    // Rows are as wide as the box (less its indent and scroll bar).
    EXPECT_GT(made.first()->width(), 400);
    EXPECT_LE(view->root->implicitHeight(), 180 + 40) << "the box stays as high as it was";

    // More reasoning streams in: the rows shown stay the items they were.
    QPointer<QQuickItem> first = made.first();
    const QString firstText = first->property("text").toString();
    // Sets the whole text again each time, longer by one line, as a stream does. The twenty steps
    // add 1580 characters, all at the end.
    for (int i = 0; i < 20; ++i) {
        reasoning += line;
        view->root->setProperty("reasoning", reasoning);
        QTest::qWait(5);
    }
    // A QPointer becomes null when its object is deleted, so this fails if the row was thrown away
    // and built anew.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->property("text").toString(), firstText);
    EXPECT_LT(charactersMade(), 100'000);

    // A short reasoning is shown whole, in a box as high as its lines.
    view->root->setProperty("reasoning", QStringLiteral("One thought.\nAnother."));
    // Both lines are expected in a single row, so a row is a piece of text and not one line. The
    // check is retried because the old rows may take a while to go.
    QTRY_COMPARE_WITH_TIMEOUT(rowsMade().size(), 1, 5000);
    EXPECT_EQ(rowsMade().first()->property("text").toString(), QStringLiteral("One thought.\nAnother."));
    QTRY_VERIFY_WITH_TIMEOUT(view->root->implicitHeight() < 80, 5000);
}
