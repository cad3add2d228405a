/*
 * Checks the command bar's rules for placement, matching, prompts and keys, and the width rule of
 * the background task widget, by calling free functions with plain values and no window, store or
 * model. Expected results mostly stand in local tables walked by a loop, and the value streamed
 * after an expectation names the row that failed. Two helpers build commands that differ by name
 * and turn a list of commands back into names, so a match result can be compared as a list of
 * strings.
 */
#include "Features/BackgroundTask/BackgroundTaskWindow.h"
#include "Features/CommandBar/CommandBarRules.h"

#include <gtest/gtest.h>

using namespace CommandBarRules;

namespace {

// The fixed prompt is filler: the tests here look commands up by name and never read the prompt.
Command named(const QString& name, OutputMode mode = OutputMode::showInChat)
{
    return Command(name, QStringLiteral("Do {{selectedText}}"), mode);
}

// Keeps the order of the input, so a comparison also fails when the right commands come back in
// the wrong order.
QStringList names(const QList<Command>& commands)
{
    QStringList out;
    for (const Command& c : commands)
        out << c.name;
    return out;
}

} // namespace

TEST(CommandBarPlacement, PanelSitsCentredWithItsLowerEdgeATenthAboveTheMiddle)
{
    struct Case {
        QRect visible;
        QSize size;
        QPoint expected;
    };
    // Left is the screen's left plus half the spare width: (1440 - 600) / 2 = 420. The lower edge
    // is at 0.4 of the visible height, 875 * 0.4 = 350, so a taller panel starts higher. The last
    // row pins the rounding: 30 + 994 * 0.4 = 427.6, and the expected edge is 30 + 497 - 99 = 428.
    const Case cases[] = {
        // 1440×875 visible: the lower edge sits 87.5 above the middle (350 from the top).
        {QRect(0, 0, 1440, 875), QSize(600, 56), QPoint(420, 350 - 56)},
        {QRect(0, 0, 1440, 875), QSize(600, 200), QPoint(420, 350 - 200)},
        // A second screen to the right, with a panel strip at its top.
        {QRect(1920, 30, 1280, 994), QSize(600, 56), QPoint(1920 + 340, 30 + 497 - 99 - 56)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelPosition(c.visible, c.size), c.expected) << c.visible.x() << "," << c.size.height();
}

// While the bar is open it grows downwards from a fixed top, unlike the first placement, which
// hangs on the lower edge.
TEST(CommandBarPlacement, HeightFollowsContentWithinLimitsAndKeepsTheTopEdge)
{
    const QRect panel(420, 294, 600, 56);
    struct Case {
        double content;
        int height;
    };
    // The content height is rounded up, so nothing is cut off (120.2 gives 121), then held between
    // 56 and 500. A negative height ends at the lower limit like any other small one.
    const Case cases[] = {{40, 56}, {56, 56}, {120.2, 121}, {500, 500}, {800, 500}, {-3, 56}};
    for (const Case& c : cases) {
        const QRect resized = resizedPanel(panel, c.content);
        EXPECT_EQ(resized.height(), c.height) << c.content;
        EXPECT_EQ(resized.top(), panel.top()) << c.content;
        EXPECT_EQ(resized.left(), panel.left());
        EXPECT_EQ(resized.width(), 600);
    }
}

// The result is an index into the list; the last argument is the primary screen's index, returned
// when no rectangle holds the pointer.
TEST(CommandBarPlacement, ScreenUnderThePointerElseThePrimary)
{
    const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    EXPECT_EQ(screenForPointer(screens, QPoint(10, 10), 0), 0);
    EXPECT_EQ(screenForPointer(screens, QPoint(2000, 500), 0), 1);
    // The primary is 1 here, so a fallback fixed at the first screen would fail.
    EXPECT_EQ(screenForPointer(screens, QPoint(5000, 5000), 1), 1);
    // An empty list still gives the primary index, so the result alone does not prove that a
    // screen exists.
    EXPECT_EQ(screenForPointer({}, QPoint(0, 0), 0), 0);
}

// The query may stand anywhere in the name or in its hyphenated slash form. "ix gr" is found in
// "fix grammar" and "fix-gr" in "/fix-grammar", but "fixgrammar" is in neither. An empty query
// keeps the whole list in its order.
TEST(CommandBarSuggestions, SlashQueriesMatchNameOrSlashName)
{
    const QList<Command> commands{named(QStringLiteral("Fix Grammar")), named(QStringLiteral("Summarize")),
                                  named(QStringLiteral("Translate to French"))};
    struct Case {
        QString query; // after "/", lower-cased
        QStringList expected;
    };
    const Case cases[] = {
        {QString(), {"Fix Grammar", "Summarize", "Translate to French"}},
        {QStringLiteral("fix"), {"Fix Grammar"}},
        {QStringLiteral("ix gr"), {"Fix Grammar"}},
        {QStringLiteral("fix-gr"), {"Fix Grammar"}},
        {QStringLiteral("fixgrammar"), {}},
        {QStringLiteral("a"), {"Fix Grammar", "Summarize", "Translate to French"}},
        {QStringLiteral("to-fr"), {"Translate to French"}},
        {QStringLiteral("zzz"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(matchingCommands(commands, c.query)), c.expected) << c.query.toStdString();
    EXPECT_EQ(slashName(QStringLiteral("Fix Grammar")), QStringLiteral("/fix-grammar"));
}

TEST(CommandBarSuggestions, TypedSlashTextFindsTheCommandItNames)
{
    // "Fix Grammar" comes first and also begins with "fix", so a lookup by prefix would return the
    // wrong command for "/fix".
    const QList<Command> listed{named(QStringLiteral("Fix Grammar")), named(QStringLiteral("fix"))};
    struct Case {
        QString text;
        std::optional<QString> expected;
    };
    // Here the whole text must name a command, in either form; case and trailing spaces do not
    // count. A part such as "/fix-gram" finds nothing, though the suggestion list would still show
    // the command.
    const Case cases[] = {
        {QStringLiteral("/fix-grammar"), QStringLiteral("Fix Grammar")},
        {QStringLiteral("/fix grammar"), QStringLiteral("Fix Grammar")},
        {QStringLiteral("/FIX-GRAMMAR  "), QStringLiteral("Fix Grammar")},
        {QStringLiteral("/fix"), QStringLiteral("fix")},
        {QStringLiteral("/fix-gram"), std::nullopt},
        {QStringLiteral("/"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = findCommand(listed, c.text);
        EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.expected) << c.text.toStdString();
    }
    EXPECT_FALSE(findCommand({}, QStringLiteral("/fix")));
}

TEST(CommandBarSuggestions, SelectionWraps)
{
    struct Case {
        int index, count, up, down;
    };
    // An index outside the list counts as no selection: up goes to the last row and down to the
    // first. Plain remainder arithmetic would miss this, since (3 + 1) % 3 is 1 where 0 is
    // expected.
    const Case cases[] = {{0, 3, 2, 1}, {2, 3, 1, 0}, {1, 3, 0, 2}, {0, 1, 0, 0}, {-1, 3, 2, 0}, {3, 3, 2, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(movedUp(c.index, c.count), c.up) << c.index << "/" << c.count;
        EXPECT_EQ(movedDown(c.index, c.count), c.down) << c.index << "/" << c.count;
    }
    // With no rows the index comes back unchanged; wrapping by remainder would divide by zero.
    EXPECT_EQ(movedUp(1, 0), 1);
    EXPECT_EQ(movedDown(1, 0), 1);
}

TEST(CommandBarPrompts, SystemPromptJoinsGlobalAndFilledBarPrompt)
{
    struct Case {
        QString global;
        std::optional<QString> bar;
        std::optional<QString> expected;
    };
    // Both parts are trimmed, blank ones are dropped and the rest is joined by an empty line. When
    // nothing is left the result is no prompt at all, not an empty string.
    const Case cases[] = {
        {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("A\n\nB")},
        {QStringLiteral("  A \n"), std::nullopt, QStringLiteral("A")},
        {QStringLiteral(" \n "), std::nullopt, std::nullopt},
        {QStringLiteral(" "), QStringLiteral(" B "), QStringLiteral("B")},
        {QStringLiteral("A"), QStringLiteral("   "), QStringLiteral("A")},
        // The global prompt is used as it stands: its variables stay.
        {QStringLiteral("Use {{selectedText}}"), std::nullopt, QStringLiteral("Use {{selectedText}}")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinSystemPrompt(c.global, c.bar), c.expected) << c.global.toStdString();
}

TEST(CommandBarPrompts, CapturesRunOnlyForNamedPlaceholdersInTheirOrder)
{
    using S = CaptureStep;
    // The placeholders are spread over two templates in a different order from the expected steps,
    // so the order must come from the rule and not from the text. The absent template between them
    // adds nothing.
    const auto all = namedContext({QStringLiteral("{{appContext}} {{screenshot}} {{ocr}}"), std::nullopt,
                                   QStringLiteral("{{windowContent}} {{transcript}} {{selectedText}}")});
    // The flags are, in order: source context on, selection already held, process known,
    // application context already held.
    EXPECT_EQ(captureSteps(all, true, false, true, false),
              (QList<S>{S::selectedText, S::transcript, S::windowContent, S::ocr, S::screenshot, S::appContext}));
    // Source context off: only a transcript can be had.
    EXPECT_EQ(captureSteps(all, false, false, true, false), (QList<S>{S::transcript}));
    // A selection or application context held already is not captured again;
    // no process: no selection read.
    EXPECT_EQ(captureSteps(all, true, true, true, true),
              (QList<S>{S::transcript, S::windowContent, S::ocr, S::screenshot}));
    // Only the first step is checked: without a process the selection read falls out and the
    // transcript moves to the front.
    EXPECT_EQ(captureSteps(all, true, false, false, false).first(), S::transcript);
    // Case matters; the clipboard and the date start no capture.
    const auto none = namedContext({QStringLiteral("{{SelectedText}} {{clipboardContent}} {{currentDate}}")});
    EXPECT_TRUE(captureSteps(none, true, false, true, false).isEmpty());
    EXPECT_TRUE(captureSteps(namedContext({}), true, false, true, false).isEmpty());
}

TEST(CommandBarKeys, OnlyPlainCtrlCombinationsBecomeBarActions)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        ShortcutAction expected;
    };
    // Ctrl must be the only modifier, apart from the keypad flag that Qt sets for Enter on the
    // numeric block. Adding Shift or Alt gives no action, even for a key that has one with plain
    // Ctrl.
    const Case cases[] = {
        {Qt::Key_N, Qt::ControlModifier, ShortcutAction::newChat},
        {Qt::Key_K, Qt::ControlModifier, ShortcutAction::toggleShortcuts},
        {Qt::Key_M, Qt::ControlModifier, ShortcutAction::toggleMic},
        {Qt::Key_Return, Qt::ControlModifier, ShortcutAction::pasteToApp},
        {Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, ShortcutAction::pasteToApp},
        {Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, ShortcutAction::none},
        {Qt::Key_M, Qt::ControlModifier | Qt::AltModifier, ShortcutAction::none},
        {Qt::Key_N, Qt::NoModifier, ShortcutAction::none},
        {Qt::Key_N, Qt::AltModifier, ShortcutAction::none},
        {Qt::Key_J, Qt::ControlModifier, ShortcutAction::none},
        {Qt::Key_Return, Qt::NoModifier, ShortcutAction::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shortcutForKey(c.key, c.modifiers), c.expected) << c.key << " " << int(c.modifiers);
}

TEST(CommandBarKeys, BadgesSplitKeyTextsIntoCaps)
{
    EXPECT_EQ(badgeKeys(QStringLiteral("Ctrl+N")), (QStringList{"Ctrl", "N"}));
    EXPECT_EQ(badgeKeys(QStringLiteral("Ctrl+Shift+K")), (QStringList{"Ctrl", "Shift", "K"}));
    // The last plus is the key itself; splitting at each plus would give two empty caps instead.
    EXPECT_EQ(badgeKeys(QStringLiteral("Ctrl++")), (QStringList{"Ctrl", "+"}));
    EXPECT_EQ(badgeKeys(QStringLiteral("/")), (QStringList{"/"}));
    EXPECT_EQ(badgeKeys(QStringLiteral("Esc")), (QStringList{"Esc"}));
    // Empty text still gives one cap, an empty one, so the list has a first element here too.
    EXPECT_EQ(badgeKeys(QString()), (QStringList{QString()}));
}

// The first flag adds the paste entry and the second the microphone entry. Both go in before
// "commands", so "new" stays first and "hide" last.
TEST(CommandBarKeys, ActionListGrowsWithChatAndSpeech)
{
    auto ids = [](const QList<ShortcutEntry>& entries) {
        QStringList out;
        for (const auto& e : entries)
            out << e.id;
        return out;
    };
    EXPECT_EQ(ids(shortcutEntries(false, false)), (QStringList{"new", "commands", "hide"}));
    EXPECT_EQ(ids(shortcutEntries(true, false)), (QStringList{"new", "paste", "commands", "hide"}));
    EXPECT_EQ(ids(shortcutEntries(true, true)), (QStringList{"new", "paste", "mic", "commands", "hide"}));
    EXPECT_EQ(shortcutEntries(false, false).first().shortcut, QStringLiteral("Ctrl+N"));
    EXPECT_EQ(modeLabel(OutputMode::replaceText), QStringLiteral("Replace"));
    // The label does not follow the mode's name: a background command is marked Chat.
    EXPECT_EQ(modeLabel(OutputMode::runInBackground), QStringLiteral("Chat"));
}

TEST(BackgroundWidget, WidthIsHeldBetweenItsLimits)
{
    struct Case {
        double measured;
        int width;
    };
    // The measured width is rounded up before the limits of 168 and 340 apply: 167.2 gives 168,
    // 200.1 gives 201, and 400 is cut to 340.
    const Case cases[] = {{167.2, 168}, {10, 168}, {200.1, 201}, {339.1, 340}, {400, 340}};
    for (const Case& c : cases)
        EXPECT_EQ(BackgroundTaskRules::fittedWidth(c.measured), c.width) << c.measured;
    // "Running" with its wider allowance measures more than "Done".
    EXPECT_GT(BackgroundTaskRules::measuredWidth(QStringLiteral("X"), BackgroundTaskState::running),
              BackgroundTaskRules::measuredWidth(QStringLiteral("X"), BackgroundTaskState::completed));
}
