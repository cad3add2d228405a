#pragma once

#include "Core/Models/Command.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

// The command bar's rules that need no window: where the panel goes, how it
// follows its content's height, which commands "/" offers, how keys map to
// the bar's actions and how a free request's system prompt is joined.
// Pure functions; main thread or any other.
namespace CommandBarRules {

// Panel size: fixed width, height clamped to this range.
constexpr int panelWidth = 600;
constexpr int minimumPanelHeight = 56;
constexpr int maximumPanelHeight = 500;

// The top-left corner of a panel of `size` first shown on a screen whose
// usable area is `visible`: centred horizontally, its lower edge one tenth of
// the visible height above the middle.
QPoint panelPosition(const QRect& visible, const QSize& size);

// The panel's new geometry for a content height: the height clamped to
// 56…500, the top edge and the width unchanged.
QRect resizedPanel(const QRect& current, double contentHeight);

// The chat row's smallest height while the bar shows a chat.
constexpr int minimumChatHeight = 60;
// The "/" list's height: all its rows when they fit, else what the 500 of
// the panel leave once the other rows (`otherRowsHeight`: error row, input
// row, action list, footer and their separators) and, with a chat shown,
// the chat at its smallest have theirs. Never below 0.
double suggestionsHeight(double rowsHeight, double otherRowsHeight, bool chatShown);

// The screen (index into `screens`) that holds `pointer`; else `primary`.
int screenForPointer(const QList<QRect>& screens, const QPoint& pointer, int primary);

// "/" followed by the name in lower case, spaces as "-".
QString slashName(const QString& name);

// The commands the "/" text offers: `query` is the text after the "/",
// lower-cased and not trimmed. Empty: all; else name or slash name contains
// it. Store order kept.
QList<Command> matchingCommands(const QList<Command>& commands, const QString& query);

// The command a "/" text names exactly (slash name first, then name) among
// those listed; absent when none.
std::optional<Command> findCommand(const QList<Command>& listed, const QString& text);

// Wrapping selection moves; `count` rows.
int movedUp(int index, int count);
int movedDown(int index, int count);

// Trimmed of white space and line breaks; absent when nothing is left.
std::optional<QString> normalizedPrompt(const std::optional<QString>& text);

// Whether any present template contains `placeholder` (case-sensitive).
bool templatesName(const QList<std::optional<QString>>& templates, const QString& placeholder);

// Whether any template names a placeholder read from the screen's picture
// ("{{screenshot}}", "{{ocr}}").
bool namesScreenPicture(const QList<std::optional<QString>>& templates);

// The placeholders that start a capture, as named by a request's templates.
struct NamedContext {
    bool selectedText = false;
    bool transcript = false;
    bool windowContent = false;
    bool ocr = false;
    bool screenshot = false;
    bool appContext = false;
    bool clipboardContent = false;
};
NamedContext namedContext(const QList<std::optional<QString>>& templates);

// The captures a request runs, in the order they run.
enum class CaptureStep { selectedText, transcript, windowContent, ocr, screenshot, appContext };
// `useSourceContext` off: only the transcript. A selection or application
// context already held is not captured again.
QList<CaptureStep> captureSteps(const NamedContext& named, bool useSourceContext, bool haveSelection,
                                bool havePid, bool haveAppContext);

// The global prompt (as it stands, trimmed) and, after a blank line, the
// already-filled default bar prompt (trimmed); absent when both are empty.
std::optional<QString> joinSystemPrompt(const QString& globalPrompt, const std::optional<QString>& filledBarPrompt);

// The bar's Ctrl-key actions.
enum class ShortcutAction { none, newChat, toggleShortcuts, toggleMic, pasteToApp };
QString actionName(ShortcutAction action);
// The action of a key pressed with exactly Ctrl held (Return, keypad Enter,
// K, N, M); none for any other key or modifier set.
ShortcutAction shortcutForKey(int qtKey, Qt::KeyboardModifiers modifiers);

// A key text such as "Ctrl+N" split into its caps ("Ctrl", "N").
QStringList badgeKeys(const QString& keyText);

// "Replace" for replace mode, "Chat" for the other two.
QString modeLabel(OutputMode mode);

// The bar's action list: ids in display order.
struct ShortcutEntry {
    QString id;
    QString icon;
    QString label;
    QString shortcut;
};
QList<ShortcutEntry> shortcutEntries(bool hasContent, bool speechReady);

} // namespace CommandBarRules
