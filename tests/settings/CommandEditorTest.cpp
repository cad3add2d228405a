// The command editor over a real store: every field is stored at once and
// read back by a fresh editor; the prompt's pills in a real text document
// (typing, copying, undo); the tools picker against the built-in tools and
// an MCP server's tools.
#include "Core/AppState.h"
#include "Features/AppServices.h"
#include "Features/MCP/MCPManager.h"
#include "Features/Settings/Commands/CommandEditorModel.h"
#include "Features/Settings/Commands/IconPickerModel.h"
#include "Features/Settings/Commands/PromptEditorModel.h"
#include "Features/Settings/Commands/PromptTextDocument.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "ExecutorTestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <sqlite3.h>

using namespace executortest;

namespace {

// Each test starts from a real store holding one saved command and an editor opened on it. Edits
// go through the editor, while stored() reads the record straight from the store, so a value that
// merely sat in the model would not pass.
class CommandEditor : public ::testing::Test {
protected:
    void SetUp() override
    {
        appState = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
        command = Command(QStringLiteral("Summarize"), QStringLiteral("{{selectedText}}"), OutputMode::showInChat);
        ASSERT_TRUE(store->save(command));
        editor = open();
    }

    // Builds a model from the app state and the command's id alone, so it shares no fields with
    // the editor from SetUp. What it shows has to come from the saved data.
    std::unique_ptr<CommandEditorModel> open()
    {
        auto model = std::make_unique<CommandEditorModel>();
        model->setAppState(appState.get());
        model->setCommandId(RecordIdentity::uuidText(command.id));
        return model;
    }

    // Dereferences the fetched record without a check, so the command must be in the store. SetUp
    // saves it, and a test that replaces the command has to save the new one first.
    Command stored() const { return *store->fetchCommand(command.id); }

    // Makes later writes to the Command table fail while reads go on working. The triggers belong
    // to the database file, so they also stop the store's own connection. Both statements are
    // covered, so it does not matter whether a save is an insert or an update. Call it after the
    // records a test needs are saved.
    void refuseWrites()
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store->path().toUtf8().constData(), &db), SQLITE_OK);
        for (const char* sql : {"CREATE TRIGGER refuse_update BEFORE UPDATE ON Command BEGIN SELECT RAISE(ABORT, "
                                "'disk quota exceeded'); END;",
                                "CREATE TRIGGER refuse_insert BEFORE INSERT ON Command BEGIN SELECT RAISE(ABORT, "
                                "'disk quota exceeded'); END;"})
            ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // Members are destroyed in reverse order: the editor goes before the app state it uses, and
    // both go before the store and the directory with the settings file.
    QTemporaryDir dir;
    TempStore store;
    std::unique_ptr<AppState> appState;
    Command command;
    std::unique_ptr<CommandEditorModel> editor;
};

// A pill takes up one object replacement character in the document, whatever the length of its
// token, so counting that character counts pills.
int pillCount(const QTextDocument& document)
{
    return int(document.toRawText().count(QChar::ObjectReplacementCharacter));
}

// Inserts one character at a time, as keystrokes would, so a token is complete only when its last
// brace arrives.
void typeText(QTextCursor& cursor, const QString& text)
{
    for (QChar c : text)
        cursor.insertText(QString(c));
}

} // namespace

TEST_F(CommandEditor, EveryFieldIsStoredAtOnceAndReadBackByAFreshEditor)
{
    // Saved after SetUp opened the editor, yet expected in its list, so the names cannot be a copy
    // made on opening.
    auto provider = ProviderConfig(ProviderType::openai, QStringLiteral("Work"), QStringLiteral("gpt-4o"));
    ASSERT_TRUE(store->save(provider));
    EXPECT_EQ(editor->providerNames(), (QStringList{"Default (active)", "Work"}));

    // Unset sliders show what they stand for.
    EXPECT_EQ(editor->temperatureText(), QStringLiteral("1.0"));
    EXPECT_EQ(editor->topPText(), QStringLiteral("1.00"));
    EXPECT_EQ(editor->frequencyPenaltyText(), QStringLiteral("0.0"));
    EXPECT_EQ(editor->presencePenaltyText(), QStringLiteral("0.0"));

    editor->setName(QStringLiteral("My Cool  Command"));
    editor->setIcon(QStringLiteral("sparkles"));
    editor->setOutputMode(0);
    // Index 0 is the default entry, so index 1 is the first saved provider.
    editor->setProviderIndex(1);
    // A slider's steps can add up to a double just off the decimal value. The record must hold
    // exactly 0.3, so the setter has to round.
    editor->setTemperature(0.30000000000000004);
    editor->setTopP(0.9);
    editor->setFrequencyPenalty(-0.5);
    editor->setPresencePenalty(0.2);
    editor->setTopKText(QStringLiteral("40"));
    editor->setMaxTokensText(QStringLiteral("512"));
    editor->setToolsEnabled(true);
    editor->setPrompt(QStringLiteral("Fix {{clipboardContent}}"));
    EXPECT_TRUE(editor->errorText().isEmpty());

    const Command c = stored();
    EXPECT_EQ(c.name, QStringLiteral("My Cool  Command"));
    EXPECT_EQ(c.icon, QStringLiteral("sparkles"));
    EXPECT_EQ(c.outputMode, OutputMode::replaceText);
    EXPECT_EQ(c.providerConfigID, provider.id);
    EXPECT_EQ(c.temperature, 0.3);
    EXPECT_EQ(c.topP, 0.9);
    EXPECT_EQ(c.frequencyPenalty, -0.5);
    EXPECT_EQ(c.presencePenalty, 0.2);
    EXPECT_EQ(c.topK, 40);
    EXPECT_EQ(c.maxOutputTokens, 512);
    EXPECT_TRUE(c.toolsEnabled);
    EXPECT_EQ(c.prompt, QStringLiteral("Fix {{clipboardContent}}"));

    auto reopened = open();
    // The name is lower-cased and each space becomes its own hyphen, so the two spaces in "Cool
    // Command" give two hyphens.
    EXPECT_EQ(reopened->slashName(), QStringLiteral("/my-cool--command"));
    EXPECT_EQ(reopened->icon(), QStringLiteral("sparkles"));
    EXPECT_EQ(reopened->providerIndex(), 1);
    EXPECT_EQ(reopened->temperatureText(), QStringLiteral("0.3"));
    EXPECT_EQ(reopened->topKText(), QStringLiteral("40"));
    // The token field holds typed text of its own, apart from the record, so it is loaded from the
    // record on request. Top K above needs no such call.
    reopened->reloadMaxTokensText();
    EXPECT_EQ(reopened->maxTokensText(), QStringLiteral("512"));

    // Back to the default provider and no icon.
    reopened->setProviderIndex(0);
    // An empty icon name is stored as unset, not as an empty string.
    reopened->setIcon(QString());
    EXPECT_EQ(stored().providerConfigID, std::nullopt);
    EXPECT_EQ(stored().icon, std::nullopt);

    // A deleted provider's id stays until the user picks an entry.
    reopened->setProviderIndex(1);
    ASSERT_TRUE(store->deleteProviderConfig(provider.id));
    // With no matching entry the index is -1. Index 0 would present the command as using the
    // default provider while its record still names another.
    EXPECT_EQ(reopened->providerIndex(), -1);
    EXPECT_EQ(stored().providerConfigID, provider.id);
}

TEST_F(CommandEditor, NumberFieldsStoreWholeNumbersAndRefuseNoTokens)
{
    struct Case {
        const char* text;
        std::optional<qint64> stored; // after the text, starting from 100
        bool refused;
    };
    // The whole text must be a number: "12a" and " 12" unset the limit instead of storing 12,
    // though a leading plus is accepted. Empty text also unsets it, without an error. Zero and
    // negatives are refused, and the record keeps its 100.
    const Case cases[] = {
        {"512", 512, false}, {"12a", std::nullopt, false}, {" 12", std::nullopt, false}, {"", std::nullopt, false},
        {"+7", 7, false},    {"0", 100, true},             {"-5", 100, true},
    };
    for (const Case& c : cases) {
        // The starting 100 is written through the store, not the editor, before each case. A
        // refused text (still 100) can then be told from one that cleared the limit (unset).
        Command start = stored();
        start.maxOutputTokens = 100;
        ASSERT_TRUE(store->save(start));
        editor->setMaxTokensText(QString::fromLatin1(c.text));
        EXPECT_EQ(stored().maxOutputTokens, c.stored) << c.text;
        EXPECT_EQ(editor->maxTokensText(), QString::fromLatin1(c.text)) << "the field keeps what was typed";
        EXPECT_EQ(!editor->maxTokensError().isEmpty(), c.refused) << c.text;
    }

    // Top K shows the record: text that is no number stores unset and
    // leaves the field empty; zero and negatives are as typed.
    editor->setTopKText(QStringLiteral("abc"));
    EXPECT_EQ(stored().topK, std::nullopt);
    EXPECT_EQ(editor->topKText(), QString());
    editor->setTopKText(QStringLiteral("-3"));
    EXPECT_EQ(stored().topK, -3);
}

TEST_F(CommandEditor, AFailedSaveIsShownAndTheRecordKeepsItsValue)
{
    // SetUp has already saved the command, so the rename is the first write to meet the triggers.
    refuseWrites();
    editor->setName(QStringLiteral("Renamed"));
    // The text raised inside SQLite has to come through to the user, not just a general failure
    // message.
    EXPECT_TRUE(editor->errorText().contains(QStringLiteral("disk quota exceeded"))) << editor->errorText().toStdString();
    EXPECT_EQ(stored().name, QStringLiteral("Summarize"));
    // The editor falls back to the stored name, so the display and the record agree after the
    // failure.
    EXPECT_EQ(editor->name(), QStringLiteral("Summarize"));
}

TEST_F(CommandEditor, AddHotkeyStoresTheCommandsUpperCaseIdentifier)
{
    // Replaces the fixture's command, so stored() and open() now work on this one.
    command = Command(QStringLiteral("Fixed id"), QStringLiteral("p"), OutputMode::showInChat);
    // The id is fixed and given in lower case, which is also how QUuid prints it. The upper case
    // expected below must therefore come from the code that builds the identifier.
    command.id = QUuid::fromString(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
    ASSERT_TRUE(store->save(command));
    editor = open();
    EXPECT_TRUE(editor->hotkeyIdentifier().isEmpty());
    // No hotkey manager in this run: the identifier is stored all the same.
    editor->addHotkey();
    EXPECT_EQ(stored().hotkeyIdentifier, QStringLiteral("command-3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    EXPECT_EQ(open()->hotkeyIdentifier(), QStringLiteral("command-3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
}

TEST_F(CommandEditor, TheToolsPickerListsCategoriesThenServersAndStoresEachSwitch)
{
    SystemToolManager* system = appState->systemToolManager();
    MCPManager* mcp = appState->mcpManager();
    MCPServerConfig zeta(QStringLiteral("Zeta"), MCPServerType::local, QStringLiteral("true"));
    MCPServerConfig alpha(QStringLiteral("alpha"), MCPServerType::local, QStringLiteral("true"));
    // Saved in the opposite order to the one expected in the picker, so the sections cannot simply
    // follow the order of saving.
    ASSERT_TRUE(store->save(alpha));
    ASSERT_TRUE(store->save(zeta));
    llm::ToolMap tools;
    tools.insert(QStringLiteral("search_docs"), recordingTool(QStringLiteral("Searches the docs")));
    // The tool is handed to the manager directly, with no server answering. Only Zeta gets one,
    // which leaves alpha as the server without tools.
    mcp->setServerTools(zeta.id, tools);

    const QStringList all = CommandToolsPicker::allToolNames(mcp, system);
    ASSERT_TRUE(all.contains(QStringLiteral("search_docs")));
    ASSERT_TRUE(editor->hasTools());

    // No list yet: every tool is on.
    EXPECT_EQ(editor->toolsCaption(), QStringLiteral("%1 tools selected").arg(QSet<QString>(all.begin(), all.end()).size()));
    const QVariantList sections = editor->toolSections();
    QStringList titles;
    for (const QVariant& s : sections)
        titles.append(s.toMap().value(QStringLiteral("title")).toString());
    // Servers follow the built-in categories and compare by character code, so "Z" comes before
    // "a".
    QStringList expected = system->categories();
    expected << QStringLiteral("Zeta") << QStringLiteral("alpha"); // upper case first
    EXPECT_EQ(titles, expected);
    // The two servers close the list: Zeta is second from the end and alpha is last.
    const QVariantMap zetaSection = sections[sections.size() - 2].toMap();
    EXPECT_EQ(zetaSection.value(QStringLiteral("count")).toString(), QStringLiteral("1/1"));
    EXPECT_EQ(zetaSection.value(QStringLiteral("statusColor")).toString(), QStringLiteral("green"));
    const QVariantMap alphaSection = sections.last().toMap();
    EXPECT_EQ(alphaSection.value(QStringLiteral("count")).toString(), QString()) << "no tools, no count";
    EXPECT_EQ(alphaSection.value(QStringLiteral("statusColor")).toString(), QStringLiteral("gray"));

    // Off from the full set: the others are written, sorted.
    editor->setToolEnabled(QStringLiteral("search_docs"), false);
    // Builds the expected list by hand: every name but the one switched off, each once, sorted and
    // joined with commas.
    QStringList rest = all;
    rest.removeAll(QStringLiteral("search_docs"));
    rest.removeDuplicates();
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(stored().enabledToolNames, rest.join(QLatin1Char(',')));
    EXPECT_EQ(editor->toolSections()[sections.size() - 2].toMap().value(QStringLiteral("count")).toString(),
              QStringLiteral("0/1"));

    // On again: every tool is on, so no list.
    editor->setToolEnabled(QStringLiteral("search_docs"), true);
    // An unset list stands for all tools, so a full selection returns to unset and is not written
    // out name by name.
    EXPECT_EQ(stored().enabledToolNames, std::nullopt);

    // Switching tools off keeps the list when the tools are disabled.
    editor->setToolEnabled(QStringLiteral("shell"), false);
    // One tool is off by now, so this is a written list. An unset value would not show whether
    // disabling the tools wipes it.
    const auto list = stored().enabledToolNames;
    editor->setToolsEnabled(false);
    EXPECT_EQ(stored().enabledToolNames, list);

    // Sections open and close without touching the record, and without
    // rebuilding the sections (their views stay, so opening can animate).
    const QString zetaId = zetaSection.value(QStringLiteral("id")).toString();
    const Command before = stored();
    // Attached after the last tool switch, so the count covers the two section toggles alone.
    QSignalSpy rebuilt(editor.get(), &CommandEditorModel::toolsChanged);
    editor->toggleToolSection(zetaId);
    EXPECT_EQ(editor->expandedToolSections(), QStringList{zetaId});
    editor->toggleToolSection(zetaId);
    EXPECT_TRUE(editor->expandedToolSections().isEmpty());
    EXPECT_EQ(rebuilt.count(), 0);
    EXPECT_EQ(stored().enabledToolNames, before.enabledToolNames);
}

TEST(PromptPills, LoadingAndReadingBackGivesTheExactTemplate)
{
    // These cover unknown names, pills with nothing between them, extra braces around a token,
    // line breaks and indentation, other spellings of a known token, and characters outside ASCII,
    // including an emoji that takes two UTF-16 units.
    const char* cases[] = {
        "",
        "{{selectedText}} and {{unknownThing}}",
        "{{ocr}}{{ocr}}{{transcript}}",
        "{{{ocr}}}",
        "line one\n\n  {{currentDate}}  indented\n",
        "{{SelectedText}} {{ selectedText }}",
        "caf\xc3\xa9 \xf0\x9f\x98\x80 {{appContext}}",
    };
    QTextDocument document;
    PromptTextDocument text;
    text.setDocument(&document);
    // One document serves all cases, so each load must replace the whole of the previous text.
    for (const char* c : cases) {
        const QString prompt = QString::fromUtf8(c);
        text.load(prompt);
        EXPECT_EQ(text.plainText(), prompt) << c;
    }
    text.load(QStringLiteral("{{ocr}}{{ocr}} {{screenshot}} {{nope}}"));
    // Both {{ocr}} tokens and {{screenshot}} become pills; the unknown {{nope}} stays text.
    EXPECT_EQ(pillCount(document), 3);
}

TEST(PromptPills, TypingATokenMakesAPillThatCopiesAsTextAndUndoes)
{
    QTextDocument document;
    PromptTextDocument text;
    text.setDocument(&document);
    QStringList reported;
    QObject::connect(&text, &PromptTextDocument::textEdited, [&](const QString& plain) { reported.append(plain); });
    text.load(QStringLiteral("Explain: "));

    // Stands for the user's cursor. It stays in use while the typed token is replaced by a pill,
    // so the replacement must not displace it.
    QTextCursor caret(&document);
    caret.movePosition(QTextCursor::End);
    typeText(caret, QStringLiteral("{{selectedText}}"));
    text.flush();
    EXPECT_EQ(pillCount(document), 1);
    EXPECT_EQ(text.plainText(), QStringLiteral("Explain: {{selectedText}}"));
    EXPECT_EQ(reported.last(), QStringLiteral("Explain: {{selectedText}}"));
    // The caret stays where the user was: at the end, after the pill.
    EXPECT_EQ(caret.position(), document.characterCount() - 1);
    typeText(caret, QStringLiteral(" now"));
    text.flush();
    // In the document the pill is a single character at position 9, after the nine characters of
    // "Explain: ". The range 7 to 11 below therefore holds the colon, a space, the pill and a
    // space, though it reads back as far more than four characters.
    EXPECT_EQ(text.plainText(), QStringLiteral("Explain: {{selectedText}} now"));

    // A copy of a selection holding the pill gives the token text.
    EXPECT_EQ(text.plainText(7, 11), QStringLiteral(": {{selectedText}} "));

    // Completing a token in the middle of a line, by deleting what split it.
    text.load(QStringLiteral("a {{o--cr}} b"));
    QTextCursor middle(&document);
    // Positions 5 to 7 hold the two hyphens: "a {{o" fills 0 to 4. Removing them joins the halves
    // into {{ocr}}.
    middle.setPosition(5);
    middle.setPosition(7, QTextCursor::KeepAnchor);
    middle.removeSelectedText();
    text.flush();
    EXPECT_EQ(pillCount(document), 1);
    EXPECT_EQ(text.plainText(), QStringLiteral("a {{ocr}} b"));

    // Undo goes back to the text before the edit (a pill that an undo turns
    // back into text is not formed again, which would stop it there).
    for (int steps = 0; document.isUndoAvailable() && steps < 5; ++steps) {
        // The flush after each undo gives a pill its chance to form again. If one kept doing so,
        // the limit of five steps would end the loop and the checks below would fail.
        document.undo();
        text.flush();
    }
    EXPECT_FALSE(document.isUndoAvailable());
    EXPECT_EQ(pillCount(document), 0);
    // Undo ends at the loaded text and not before it, so loading a prompt is not itself a step the
    // user can undo.
    EXPECT_EQ(text.plainText(), QStringLiteral("a {{o--cr}} b"));
}

TEST(PromptPills, RecolouringRedrawsOnlyThePills)
{
    QTextDocument document;
    PromptTextDocument text;
    text.setDocument(&document);
    text.load(QStringLiteral("{{ocr}}"));
    QTextCursor caret(&document);
    caret.movePosition(QTextCursor::End);
    // Text inserted at a cursor takes its format from the character before it, here the pill.
    // Recolouring must still leave these letters as text.
    typeText(caret, QStringLiteral("xyz"));
    text.flush();
    text.setAccentColor(QColor(QStringLiteral("#006400")));
    EXPECT_EQ(pillCount(document), 1);
    EXPECT_EQ(text.plainText(), QStringLiteral("{{ocr}}xyz"));
    // The pill is the first fragment of the first block. Its image name carries the accent as hex
    // digits, so a new colour means a new name.
    const QTextFragment first = document.begin().begin().fragment();
    EXPECT_TRUE(first.charFormat().toImageFormat().name().contains(QStringLiteral("006400")))
        << first.charFormat().toImageFormat().name().toStdString();
}

TEST(PromptPills, ThePillImageHasTheLabelAndTheAccent)
{
    const QImage pill = PromptTextDocument::renderPill(QStringLiteral("eye"), QStringLiteral("OCR"), QColor(255, 0, 0));
    ASSERT_FALSE(pill.isNull());
    // Pixel sizes are divided by the device pixel ratio, so the limits hold in logical units on
    // any screen scale.
    EXPECT_EQ(pill.height() / pill.devicePixelRatio(), 20);
    EXPECT_GT(pill.width() / pill.devicePixelRatio(), 30);
    // Filled in the accent at the left edge's middle, inside the rounding.
    EXPECT_EQ(pill.pixelColor(int(pill.width() * 0.5), 2 * int(pill.devicePixelRatio())).red(), 255);
    // The image named in a pill's format draws the same pill.
    const auto* ocr = PromptTemplate::findContextVariable(QStringLiteral("{{ocr}}"));
    // The name alone must carry the icon, label and accent, since this overload gets nothing else
    // to draw from.
    const QImage named = PromptTextDocument::renderPill(PromptTextDocument::pillImageName(*ocr, QColor(255, 0, 0)));
    EXPECT_EQ(named, pill);
}

TEST(PromptChips, ChipsFollowThePromptAndReportEachEdit)
{
    PromptEditorModel model;
    QStringList edits;
    QObject::connect(&model, &PromptEditorModel::promptEdited, [&](const QString& p) { edits.append(p); });
    model.setPrompt(QString());
    // In an empty prompt the token is added with no space around it, and the chip turns on without
    // another setPrompt().
    model.toggleChip(3); // OCR
    EXPECT_EQ(edits.last(), QStringLiteral("{{ocr}}"));
    EXPECT_TRUE(model.chips()[3].toMap().value(QStringLiteral("on")).toBool());
    model.setPrompt(QStringLiteral("a  {{ocr}}  b"));
    model.toggleChip(3);
    // Taking the token out also closes the gap: the two spaces on each side shrink to one.
    EXPECT_EQ(edits.last(), QStringLiteral("a b"));
    EXPECT_FALSE(model.chips()[3].toMap().value(QStringLiteral("on")).toBool());
}

TEST(IconPicker, GroupsOrMatchesFollowTheSearchText)
{
    IconPickerModel model;
    EXPECT_EQ(model.groups().size(), 12);
    EXPECT_EQ(model.groups()[0].toMap().value(QStringLiteral("category")).toString(), QStringLiteral("AI & Sparkle"));
    model.setSearchText(QStringLiteral("brain"));
    // A search drops the groups without a match, leaving one group with three symbols.
    ASSERT_EQ(model.groups().size(), 1);
    EXPECT_EQ(model.groups()[0].toMap().value(QStringLiteral("symbols")).toList().size(), 3);
    EXPECT_FALSE(model.noMatches());
    model.setSearchText(QStringLiteral("zzz"));
    // No groups and noMatches() go together here; clearing the search brings back all twelve
    // groups.
    EXPECT_TRUE(model.groups().isEmpty());
    EXPECT_TRUE(model.noMatches());
    model.setSearchText(QString());
    EXPECT_EQ(model.groups().size(), 12);
}

