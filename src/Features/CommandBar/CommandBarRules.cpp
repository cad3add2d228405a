/*
 * Turns plain values into plain answers for the command bar and keeps nothing between calls. The
 * geometry functions place and size the panel, the slash functions narrow the stored commands and
 * find one by its typed name, and the template functions search for placeholder text and turn what
 * they find into an ordered list of captures. The view model runs that list step by step, so the
 * order in which steps are appended here is the order of the captures.
 */
#include "Features/CommandBar/CommandBarRules.h"
#include "Features/Commands/CommandFields.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace CommandBarRules {

QPoint panelPosition(const QRect& visible, const QSize& size)
{
    // Kept in doubles so that halves survive until the final rounding. A visible area of 1920 by
    // 1080 at the origin and a panel of 600 by 56 give a centre of (960, 540), a lower edge at 432
    // and a corner at (660, 376).
    const double centreX = visible.x() + visible.width() / 2.0;
    const double centreY = visible.y() + visible.height() / 2.0;
    const double lowerEdge = centreY - visible.height() / 10.0;
    return QPoint(int(std::lround(centreX - size.width() / 2.0)), int(std::lround(lowerEdge - size.height())));
}

QRect resizedPanel(const QRect& current, double contentHeight)
{
    // Rounded up before the clamp so that a fractional row is not cut: 120.2 gives 121, while 20
    // gives 56 and 900 gives 500.
    int height = int(std::ceil(contentHeight));
    height = std::clamp(height, minimumPanelHeight, maximumPanelHeight);
    return QRect(current.x(), current.y(), current.width(), height);
}

double suggestionsHeight(double rowsHeight, double otherRowsHeight, bool chatShown)
{
    // The list's own separator, and the chat's with the chat.
    const double room = maximumPanelHeight - otherRowsHeight - 1 - (chatShown ? minimumChatHeight + 1 : 0);
    // With 100 taken by the other rows and a chat shown, room is 500 - 100 - 1 - 61 = 338: rows of
    // 200 keep 200, rows of 400 get 338. The outer max covers other rows that fill the panel by
    // themselves, where room turns negative.
    return std::max(0.0, std::min(rowsHeight, room));
}

int screenForPointer(const QList<QRect>& screens, const QPoint& pointer, int primary)
{
    // The first match wins where screens overlap. `primary` is handed back unchanged, even for an
    // empty list.
    for (int i = 0; i < screens.size(); ++i) {
        if (screens[i].contains(pointer))
            return i;
    }
    return primary;
}

QString slashName(const QString& name)
{
    // One rule for the bar and the command editor.
    return CommandFields::slashName(name);
}

QList<Command> matchingCommands(const QList<Command>& commands, const QString& query)
{
    if (query.isEmpty())
        return commands;
    QList<Command> kept;
    for (const Command& command : commands) {
        // Both spellings are tried because the query may hold spaces or dashes: for "Fix Grammar",
        // "fix g" matches the name and "fix-g" the slash name. The query is not lowered here, so a
        // capital letter in it matches nothing.
        if (command.name.toLower().contains(query) || slashName(command.name).contains(query))
            kept.append(command);
    }
    return kept;
}

std::optional<Command> findCommand(const QList<Command>& listed, const QString& text)
{
    // The first character is dropped unread, so the caller has to pass text that begins with the
    // slash.
    QString query = text.mid(1).toLower();
    // Spaces and tabs only: a line break is part of what was typed.
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (!query.isEmpty() && blank(query.front()))
        query.remove(0, 1);
    while (!query.isEmpty() && blank(query.back()))
        query.chop(1);
    const QString wanted = QLatin1Char('/') + query;
    // The slash names of the whole list are tried before any plain name. "/ Fix Grammar" becomes
    // "fix grammar", fails here as "/fix grammar" and is found by its name in the second loop.
    for (const Command& command : listed) {
        if (slashName(command.name) == wanted)
            return command;
    }
    for (const Command& command : listed) {
        if (command.name.toLower() == query)
            return command;
    }
    return std::nullopt;
}

int movedUp(int index, int count)
{
    if (count <= 0)
        return index;
    // With 3 rows, 2 goes to 1 and 0 to 2; -1, nothing selected, also lands on the last row.
    return index <= 0 ? count - 1 : index - 1;
}

int movedDown(int index, int count)
{
    if (count <= 0)
        return index;
    // With 3 rows, 2 goes back to 0, and -1 goes to 0 as well.
    return index >= count - 1 ? 0 : index + 1;
}

std::optional<QString> normalizedPrompt(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

bool templatesName(const QList<std::optional<QString>>& templates, const QString& placeholder)
{
    return std::any_of(templates.begin(), templates.end(),
                       [&](const std::optional<QString>& t) { return t && t->contains(placeholder); });
}

bool namesScreenPicture(const QList<std::optional<QString>>& templates)
{
    return templatesName(templates, QStringLiteral("{{screenshot}}")) || templatesName(templates, QStringLiteral("{{ocr}}"));
}

NamedContext namedContext(const QList<std::optional<QString>>& templates)
{
    NamedContext named;
    // A plain text search: a placeholder written with inner spaces or other capitals is not found
    // and starts no capture.
    named.selectedText = templatesName(templates, QStringLiteral("{{selectedText}}"));
    named.transcript = templatesName(templates, QStringLiteral("{{transcript}}"));
    named.windowContent = templatesName(templates, QStringLiteral("{{windowContent}}"));
    named.ocr = templatesName(templates, QStringLiteral("{{ocr}}"));
    named.screenshot = templatesName(templates, QStringLiteral("{{screenshot}}"));
    named.appContext = templatesName(templates, QStringLiteral("{{appContext}}"));
    named.clipboardContent = templatesName(templates, QStringLiteral("{{clipboardContent}}"));
    return named;
}

QList<CaptureStep> captureSteps(const NamedContext& named, bool useSourceContext, bool haveSelection,
                                bool havePid, bool haveAppContext)
{
    QList<CaptureStep> steps;
    // The transcript comes from the user's voice, not from the application behind the bar, so it
    // stays when that application is left out.
    if (!useSourceContext) {
        if (named.transcript)
            steps << CaptureStep::transcript;
        return steps;
    }
    // Placed ahead of appContext because this step can fill in the application name that
    // prepareContext then passes to the appContext capture.
    if (named.selectedText && !haveSelection && havePid)
        steps << CaptureStep::selectedText;
    if (named.transcript)
        steps << CaptureStep::transcript;
    if (named.windowContent)
        steps << CaptureStep::windowContent;
    if (named.ocr)
        steps << CaptureStep::ocr;
    if (named.screenshot)
        steps << CaptureStep::screenshot;
    if (named.appContext && !haveAppContext)
        steps << CaptureStep::appContext;
    return steps;
}

std::optional<QString> joinSystemPrompt(const QString& globalPrompt, const std::optional<QString>& filledBarPrompt)
{
    // Blank parts are dropped first, so the separator stands only between two real texts: a blank
    // global prompt and "B" give just "B".
    QStringList parts;
    if (auto global = normalizedPrompt(globalPrompt))
        parts << *global;
    if (auto bar = normalizedPrompt(filledBarPrompt))
        parts << *bar;
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral("\n\n"));
}

QString actionName(ShortcutAction action)
{
    switch (action) {
    case ShortcutAction::newChat: return QStringLiteral("newChat");
    case ShortcutAction::toggleShortcuts: return QStringLiteral("toggleShortcuts");
    case ShortcutAction::toggleMic: return QStringLiteral("toggleMic");
    case ShortcutAction::pasteToApp: return QStringLiteral("pasteToApp");
    case ShortcutAction::none: break;
    }
    return {};
}

ShortcutAction shortcutForKey(int qtKey, Qt::KeyboardModifiers modifiers)
{
    // Exactly Ctrl: Shift, Alt, Meta alongside it disqualify the key. The
    // keypad flag comes with keypad Enter and is not a held modifier.
    if ((modifiers & ~Qt::KeypadModifier) != Qt::ControlModifier)
        return ShortcutAction::none;
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return ShortcutAction::pasteToApp;
    case Qt::Key_K: return ShortcutAction::toggleShortcuts;
    case Qt::Key_N: return ShortcutAction::newChat;
    case Qt::Key_M: return ShortcutAction::toggleMic;
    default: return ShortcutAction::none;
    }
}

QStringList badgeKeys(const QString& keyText)
{
    if (keyText.size() <= 1)
        return {keyText};
    // "Ctrl+N" → "Ctrl", "N"; a lone "+" key stays whole ("Ctrl++").
    QStringList keys;
    QString rest = keyText;
    int plus;
    // The search starts at 1, so a plus in first place counts as a key, and a plus in last place
    // does not split. "Ctrl++" gives "Ctrl", then "+".
    while ((plus = rest.indexOf(QLatin1Char('+'), 1)) > 0 && plus < rest.size() - 1) {
        keys << rest.left(plus);
        rest = rest.mid(plus + 1);
    }
    keys << rest;
    return keys;
}

QString modeLabel(OutputMode mode)
{
    return mode == OutputMode::replaceText ? QStringLiteral("Replace") : QStringLiteral("Chat");
}

QList<ShortcutEntry> shortcutEntries(bool hasContent, bool speechReady)
{
    // Paste is listed only with content and the microphone only once speech is ready; the other
    // three entries are in every list.
    QList<ShortcutEntry> entries;
    entries.append({QStringLiteral("new"), QStringLiteral("plus.message"), QStringLiteral("New Chat"),
                    QStringLiteral("Ctrl+N")});
    if (hasContent)
        entries.append({QStringLiteral("paste"), QStringLiteral("doc.on.clipboard"), QStringLiteral("Paste to App"),
                        QStringLiteral("Ctrl+Return")});
    if (speechReady)
        entries.append({QStringLiteral("mic"), QStringLiteral("mic"), QStringLiteral("Voice Input"),
                        QStringLiteral("Ctrl+M")});
    entries.append({QStringLiteral("commands"), QStringLiteral("terminal"), QStringLiteral("Commands"),
                    QStringLiteral("/")});
    entries.append({QStringLiteral("hide"), QStringLiteral("xmark.circle"), QStringLiteral("Hide"),
                    QStringLiteral("Esc")});
    return entries;
}

} // namespace CommandBarRules
