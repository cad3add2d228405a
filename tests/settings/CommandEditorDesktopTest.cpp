// The command editor in a real settings window under the test session's X
// server, driven by real pointer and key events (xdotool): the prompt sheet
// with its pills and chips, the icon picker, the tools picker and a command's
// own shortcut, recorded in the editor and pressed on the desktop. Takes the
// pictures command-editor*.png (TestPictures).
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Features/AppServices.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/Commands/CommandEditorModel.h"
#include "Features/Settings/Commands/CommandsViewModel.h"
#include "Features/Settings/SettingsQml.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "platform/x11/GlobalShortcuts.h"

#include "ExecutorTestSupport.h"
#include "CommandsDesktopFixture.h"
#include "SettingsDesktopSupport.h"
#include "support/WaitUntil.h"
#include "x11/KeyHolder.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QTextDocument>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <X11/keysym.h>

#include <algorithm>

using namespace executortest;
using namespace settingstest;
using testsupport::waitUntil;

namespace {

class CommandEditorDesktop : public CommandsDesktopTest {
protected:
    // A command with a prompt that names two variables, a server with one
    // tool, and the built-in tools.
    Command seed()
    {
        Command c(QStringLiteral("Summarize"), QStringLiteral("Summarize this:\n\n{{selectedText}} from {{appContext}}"),
                  OutputMode::showInChat);
        EXPECT_TRUE(store->save(c));
        MCPServerConfig docs(QStringLiteral("Docs"), MCPServerType::local, QStringLiteral("true"));
        docs.isEnabled = false; // no program runs in this test
        EXPECT_TRUE(store->save(docs));
        appState->mcpManager()->setServerTools(docs.id, {{QStringLiteral("search_docs"),
                                                          recordingTool(QStringLiteral("Searches the team's documents"))}});
        return c;
    }

    Command stored(const Command& c) const { return *store->fetchCommand(c.id); }


    QQuickItem* editorView() const
    {
        QQuickItem* detail = find("commandDetail");
        if (!detail)
            return nullptr;
        for (QQuickItem* child : detail->childItems())
            if (child->property("viewModel").value<CommandEditorModel*>())
                return child;
        return nullptr;
    }

    CommandEditorModel* editorModel() const
    {
        QQuickItem* view = editorView();
        return view ? view->property("viewModel").value<CommandEditorModel*>() : nullptr;
    }

    // The text area of the open prompt sheet.
    QQuickItem* promptArea() const { return find("promptEditor"); }

    int pillCount() const
    {
        QQuickItem* area = promptArea();
        auto* doc = area ? area->property("textDocument").value<QQuickTextDocument*>() : nullptr;
        return doc ? int(doc->textDocument()->toRawText().count(QChar::ObjectReplacementCharacter)) : -1;
    }

    // Scrolls the editor so that `item` is in view, then clicks it.
    void clickInEditor(QQuickItem* item)
    {
        ASSERT_TRUE(item);
        QQuickItem* flick = find("editorScroll")->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(flick);
        const qreal y = item->mapToItem(flick, QPointF(0, 0)).y();
        if (y < 0 || y + item->height() > flick->height()) {
            const qreal contentY = flick->property("contentY").toReal();
            const qreal maxY = std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
            flick->setProperty("contentY", std::clamp(contentY + y - flick->height() / 3, 0.0, maxY));
        }
        click(item);
    }

    QQuickItem* toolSection(const QString& title) const
    {
        return find(QStringLiteral("toolSection:%1").arg(title).toUtf8().constData());
    }

    // Opens or closes a tools section by its header and waits until it has
    // stopped sliding, so nothing below it moves under the next click: the
    // slide has reached its end (the animation ends on its exact value) and
    // the layouts have been polished with it, as they size the section only
    // at their next polish.
    void clickToolSectionHeader(const QString& title)
    {
        QPointer<QQuickItem> section = toolSection(title);
        ASSERT_TRUE(section);
        const bool opening = !section->property("expanded").toBool();
        clickInEditor(find(QStringLiteral("toolSectionHeader:%1").arg(title).toUtf8().constData()));
        ASSERT_TRUE(waitUntil([&] {
            if (!section)
                return false;
            return section->property("reveal").toReal() == (opening ? 1.0 : 0.0);
        }));
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    }

    void selectCommand(const QString& name)
    {
        ASSERT_TRUE(waitUntil([&] { return row(name) != nullptr; }));
        click(row(name));
        ASSERT_TRUE(waitUntil([&] { return editorModel() && editorModel()->name() == name; }));
    }

};


} // namespace

TEST_F(CommandEditorDesktop, PromptPillsChipsCopyAndUndoInTheSheet)
{
    const Command command = seed();
    openSettings();
    selectCommand(QStringLiteral("Summarize"));

    click(find("editPromptButton"));
    // The two known tokens are drawn as pills; the stored text is unchanged.
    ASSERT_TRUE(waitUntil([&] { return pillCount() == 2; })) << pillCount();

    // Typing a token at the end turns it into a pill as its last brace lands.
    pressKey(QStringLiteral("ctrl+End"));
    typeText(QStringLiteral(" and {{ocr}}"));
    ASSERT_TRUE(waitUntil([&] { return pillCount() == 3; })) << pillCount();
    ASSERT_TRUE(waitUntil([&] { return stored(command).prompt.endsWith(QStringLiteral(" and {{ocr}}")); }))
        << stored(command).prompt.toStdString();
    // The caret stayed at the end: what follows is typed after the pill.
    typeText(QStringLiteral("!"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).prompt.endsWith(QStringLiteral("{{ocr}}!")); }))
        << stored(command).prompt.toStdString();

    // Copying everything gives the template with its tokens.
    QGuiApplication::clipboard()->clear();
    pressKey(QStringLiteral("ctrl+a"));
    pressKey(QStringLiteral("ctrl+c"));
    ASSERT_TRUE(waitUntil([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), stored(command).prompt);

    // Undo takes the typing back, pill and all, to the stored prompt as it
    // was; every step on the way is a whole template.
    pressKey(QStringLiteral("End"));
    for (int i = 0; i < 4 && stored(command).prompt != command.prompt; ++i) {
        pressKey(QStringLiteral("ctrl+z"));
        settle(200);
        const QString now = stored(command).prompt;
        EXPECT_TRUE(!now.contains(QStringLiteral("{{ocr")) || now.contains(QStringLiteral("{{ocr}}"))) << now.toStdString();
    }
    EXPECT_EQ(stored(command).prompt, command.prompt);
    EXPECT_EQ(pillCount(), 2);

    // A chip adds its variable, and the sheet shows it as a pill at once.
    click(find("chip:Clipboard"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).prompt.endsWith(QStringLiteral(" {{clipboardContent}}")); }))
        << stored(command).prompt.toStdString();
    EXPECT_EQ(pillCount(), 3);
    EXPECT_TRUE(find("chip:Clipboard")->property("checked").toBool());
    saveScreenshot("command-editor-prompt.png");

    // A lit chip takes its variable out again.
    click(find("chip:App Context"));
    ASSERT_TRUE(waitUntil([&] { return !stored(command).prompt.contains(QStringLiteral("{{appContext}}")); }));
    EXPECT_EQ(stored(command).prompt, QStringLiteral("Summarize this:\n\n{{selectedText}} from {{clipboardContent}}"));

    click(find("doneButton"));
    ASSERT_TRUE(waitUntil([&] { return promptArea() == nullptr; }));
}

TEST_F(CommandEditorDesktop, IconToolsAndSamplingAreStoredAsTheyChange)
{
    const Command command = seed();
    openSettings();
    selectCommand(QStringLiteral("Summarize"));

    // The icon picker: search, choose, and the list shows the new icon.
    click(find("iconPickerButton"));
    ASSERT_TRUE(waitUntil([&] { return find("iconSearchField") != nullptr; }));
    settle(200);
    saveScreenshot("command-editor-icon-picker.png");
    typeText(QStringLiteral("brain"));
    ASSERT_TRUE(waitUntil([&] { return find("symbol:brain.head.profile") != nullptr; }));
    EXPECT_EQ(findAll("symbol:brain").size() + findAll("symbol:brain.head.profile").size()
                  + findAll("symbol:brain.filled.head.profile").size(),
              3);
    EXPECT_EQ(find("symbol:sparkles"), nullptr);
    click(find("symbol:brain.head.profile"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).icon == QStringLiteral("brain.head.profile"); }));
    ASSERT_TRUE(waitUntil([&] { return find("iconSearchField") == nullptr; }));
    EXPECT_TRUE(row(QStringLiteral("Summarize"))->property("iconSource").toString().endsWith(
        QStringLiteral("symbols/brain.head.profile.svg")));

    // Tools: on, then the server's section opened and its tool switched off.
    clickInEditor(find("enableToolsSwitch"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).toolsEnabled; }));
    ASSERT_TRUE(waitUntil([&] { return find("toolSectionHeader:Docs") != nullptr; }));
    clickToolSectionHeader(QStringLiteral("Docs"));
    ASSERT_TRUE(find("toolSwitch:search_docs"));
    EXPECT_TRUE(find("toolSwitch:search_docs")->property("checked").toBool()) << "no list means every tool";
    clickToolSectionHeader(QStringLiteral("Files"));
    ASSERT_TRUE(find("toolSwitch:file_read"));
    clickInEditor(find("toolSwitch:search_docs"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).enabledToolNames.has_value(); }));
    EXPECT_FALSE(stored(command).enabledToolNames->split(QLatin1Char(',')).contains(QStringLiteral("search_docs")));
    EXPECT_TRUE(stored(command).enabledToolNames->split(QLatin1Char(',')).contains(QStringLiteral("shell")));
    // Scrolled so the picker fills the picture.
    QQuickItem* flick = find("editorScroll")->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    const qreal pickerTop = find("toolsPicker")->mapToItem(flick, QPointF(0, 0)).y() + flick->property("contentY").toReal();
    flick->setProperty("contentY", std::clamp(pickerTop - 60, 0.0,
                                              std::max(0.0, flick->property("contentHeight").toReal() - flick->height())));
    saveScreenshot("command-editor-tools.png");
    clickInEditor(find("toolSwitch:search_docs"));
    ASSERT_TRUE(waitUntil([&] { return !stored(command).enabledToolNames.has_value(); }));

    // Advanced: a refused number says why and keeps the stored value.
    clickInEditor(find("advancedToggle"));
    ASSERT_TRUE(waitUntil([&] { return find("maxTokensField") != nullptr; }));
    clickInEditor(find("maxTokensField"));
    typeText(QStringLiteral("800"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).maxOutputTokens == 800; }));
    pressKey(QStringLiteral("ctrl+a"));
    typeText(QStringLiteral("0"));
    ASSERT_TRUE(waitUntil([&] { return find("maxTokensError") != nullptr; }));
    EXPECT_EQ(stored(command).maxOutputTokens, 800);

    // A fresh window reads everything back from the store.
    openSettings();
    selectCommand(QStringLiteral("Summarize"));
    EXPECT_EQ(editorModel()->icon(), QStringLiteral("brain.head.profile"));
    EXPECT_TRUE(editorModel()->toolsEnabled());
}

// Opening and closing a tools section slides it; a switch rebuilds the
// sections, and an open one comes back open at once, without sliding again.
TEST_F(CommandEditorDesktop, AToolSectionSlidesOpenAndShutButASwitchMovesNothing)
{
    const Command command = seed();
    openSettings();
    selectCommand(command.name);
    clickInEditor(find("enableToolsSwitch"));
    ASSERT_TRUE(waitUntil([&] { return toolSection(QStringLiteral("Docs")) != nullptr; }));
    settle(100);

    // Every height a section takes from now on.
    QList<qreal> heights;
    QMetaObject::Connection tracking;
    auto track = [&](QQuickItem* item) {
        heights.clear();
        QObject::disconnect(tracking);
        tracking = QObject::connect(item, &QQuickItem::heightChanged, item, [&heights, item] {
            heights.append(item->height());
        });
    };
    auto between = [&](qreal low, qreal high) {
        return std::any_of(heights.begin(), heights.end(), [&](qreal h) { return h > low + 1 && h < high - 1; });
    };

    QQuickItem* docs = toolSection(QStringLiteral("Docs"));
    const qreal closed = docs->height();
    track(docs);
    clickToolSectionHeader(QStringLiteral("Docs"));
    const qreal open = docs->height();
    ASSERT_GT(open, closed + 20);
    EXPECT_TRUE(between(closed, open)) << "opened in one step";
    EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));

    // A switch: stored, and the section is drawn anew already open.
    clickInEditor(find("toolSwitch:search_docs"));
    ASSERT_TRUE(waitUntil([&] { return stored(command).enabledToolNames.has_value(); }));
    docs = toolSection(QStringLiteral("Docs"));
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->property("reveal").toReal(), 1.0);
    track(docs);
    settle(400);
    EXPECT_NEAR(docs->height(), open, 0.5);
    for (qreal h : heights)
        EXPECT_NEAR(h, open, 0.5) << "the section slid after a switch";
    EXPECT_FALSE(find("toolSwitch:search_docs")->property("checked").toBool());

    // Closing slides it shut, and its rows go.
    track(docs);
    clickToolSectionHeader(QStringLiteral("Docs"));
    EXPECT_NEAR(docs->height(), closed, 0.5);
    EXPECT_TRUE(between(closed, open)) << "closed in one step";
    EXPECT_TRUE(std::is_sorted(heights.rbegin(), heights.rend()));
    EXPECT_EQ(find("toolSwitch:search_docs"), nullptr);
    QObject::disconnect(tracking);
}

TEST_F(CommandEditorDesktop, AHotkeyRecordedInTheEditorRunsTheCommand)
{
    const Command command = seed();
    QList<QString> ran;
    HotkeyActions actions;
    actions.showCommandBarForCommand = [&](const Command& c) { ran.append(c.name); };
    HotkeyManager manager(*appState, actions, shortcuts.get());
    appState->setHotkeyManager(&manager);
    openSettings();
    selectCommand(QStringLiteral("Summarize"));

    click(find("addHotkeyButton"));
    const QString identifier = QStringLiteral("command-") + RecordIdentity::uuidText(command.id);
    ASSERT_TRUE(waitUntil([&] { return stored(command).hotkeyIdentifier == identifier; }));
    EXPECT_EQ(identifier, identifier.toUpper().replace(QStringLiteral("COMMAND-"), QStringLiteral("command-")));
    EXPECT_TRUE(manager.registeredCommandHotkeys().contains(identifier));

    // A combination another program holds is reported in the form. (It
    // holds the NumLock variant only, so the plain press still reaches the
    // recorder, while Kelm can't take every variant.)
    {
        DesktopTest::KeyHolder other;
        ASSERT_TRUE(other.grab(XK_j, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2));
        ASSERT_TRUE(waitUntil([&] { return find("shortcutRecorder") != nullptr; }));
        click(find("shortcutRecorder"));
        pressKey(QStringLiteral("ctrl+alt+j"));
        ASSERT_TRUE(waitUntil([&] { return find("shortcutMessage") != nullptr; }));
        EXPECT_TRUE(find("shortcutMessage")->property("text").toString().contains(
            QStringLiteral("Ctrl+Alt+J is already used by another program")))
            << find("shortcutMessage")->property("text").toString().toStdString();
    }

    click(find("shortcutRecorder"));
    pressKey(QStringLiteral("ctrl+alt+k"));
    ASSERT_TRUE(waitUntil([&] { return editorModel()->shortcutLabel() == QStringLiteral("Ctrl+Alt+K"); }));
    EXPECT_EQ(find("shortcutMessage"), nullptr);
    EXPECT_TRUE(shortcuts->isGrabbed(identifier));
    saveScreenshot("command-editor.png");

    // Pressed anywhere on the desktop, the keys run the command.
    pressKey(QStringLiteral("ctrl+alt+k"));
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 1; }));
    EXPECT_EQ(ran.first(), QStringLiteral("Summarize"));
    appState->setHotkeyManager(nullptr);
}

// Under the desktop's palette: the "_dark" run has it handed over dark by a
// platform theme, as desktops do, and takes the dark picture.
TEST_F(CommandEditorDesktop, TheEditorUnderADarkPalette)
{
    seed();
    openSettings();
    selectCommand(QStringLiteral("Summarize"));
    click(find("editPromptButton"));
    ASSERT_TRUE(waitUntil([&] { return pillCount() == 2; })) << pillCount();
    if (TestPictures::desktopIsDark())
        saveScreenshot("command-editor-prompt-dark.png");
}
