// The rules the command editor applies to a command's fields: the prompt's
// context variables, the tools list's stored form, the icon catalogue's
// search, the slash name and the whole-number fields.
#include "Features/Commands/CommandFields.h"
#include "Features/Commands/CommandToolSelection.h"
#include "Features/Commands/IconCatalogue.h"
#include "Features/Commands/PromptTemplate.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace PromptTemplate;

namespace {

const ContextVariable& variable(const char* token)
{
    const ContextVariable* row = findContextVariable(QString::fromLatin1(token));
    EXPECT_NE(row, nullptr) << token;
    return *row;
}

// The template with every known token written as [label], to compare what
// the editor draws as pills.
QString drawn(const QString& text)
{
    QString out;
    for (const Segment& s : segments(text))
        out += s.variable ? QLatin1Char('[') + s.variable->label + QLatin1Char(']') : text.mid(s.start, s.length);
    return out;
}

} // namespace

TEST(PromptTemplateTokens, KnownTokensBecomePillsAndEverythingElseStaysText)
{
    struct Case {
        const char* text;
        const char* drawn;
    };
    const Case cases[] = {
        {"", ""},
        {"{{selectedText}} and {{unknownThing}}", "[Selected Text] and {{unknownThing}}"},
        {"{{ocr}}{{transcript}}", "[OCR][Voice Transcript]"},
        {"{{{ocr}}}", "{[OCR]}"},
        {"{{SelectedText}}", "{{SelectedText}}"},   // letter case counts
        {"{{ selectedText }}", "{{ selectedText }}"}, // no spaces inside
        {"{{}}{{ocr}}", "{{}}[OCR]"},
        {"x{{appContext}}y\n{{currentDate}}", "x[App Context]y\n[Date & Time]"},
        {"{{clipboardContent}", "{{clipboardContent}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(drawn(QString::fromUtf8(c.text)), QString::fromUtf8(c.drawn)) << c.text;
}

TEST(PromptTemplateTokens, TheTableHasTheEightVariablesInChipOrder)
{
    QStringList labels;
    for (const ContextVariable& row : contextVariables())
        labels.append(row.label);
    EXPECT_EQ(labels, (QStringList{"Selected Text", "Clipboard", "Screenshot", "OCR", "Window Content", "App Context",
                                   "Date & Time", "Voice Transcript"}));
    EXPECT_EQ(variable("{{windowContent}}").icon, QStringLiteral("macwindow"));
}

TEST(PromptTemplateChips, InsertingAddsOneSpaceOnlyAfterText)
{
    struct Case {
        const char* prompt;
        const char* token;
        const char* result;
    };
    const Case cases[] = {
        {"", "{{ocr}}", "{{ocr}}"},
        {"Fix this", "{{clipboardContent}}", "Fix this {{clipboardContent}}"},
        {"Fix this\n", "{{clipboardContent}}", "Fix this\n{{clipboardContent}}"},
        {"Fix this ", "{{ocr}}", "Fix this {{ocr}}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(insertVariable(QString::fromUtf8(c.prompt), variable(c.token)), QString::fromUtf8(c.result))
            << c.prompt;
}

TEST(PromptTemplateChips, RemovingTidiesSpacesOnlyWhereTheTokenWas)
{
    struct Case {
        const char* prompt;
        const char* token;
        const char* result;
    };
    const Case cases[] = {
        {"a  {{ocr}}  b", "{{ocr}}", "a b"},
        {"{{ocr}}", "{{ocr}}", ""},
        {"{{ocr}} first", "{{ocr}}", "first"},
        {"last {{ocr}}", "{{ocr}}", "last"},
        {"a{{ocr}}b", "{{ocr}}", "ab"},
        {"twice {{ocr}} and {{ocr}}", "{{ocr}}", "twice and"},
        {"letters{{ocr}}touch", "{{ocr}}", "letterstouch"},
        // Indentation and spacing elsewhere survive.
        {"def f():\n    return  1\n{{ocr}}", "{{ocr}}", "def f():\n    return  1\n"},
        {"code:\n    {{ocr}} x\n    y  z", "{{ocr}}", "code:\n    x\n    y  z"},
        {"keep  this {{ocr}}\nnext", "{{ocr}}", "keep  this\nnext"},
        {"tab\t{{ocr}}\tend", "{{ocr}}", "tab end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(removeVariable(QString::fromUtf8(c.prompt), variable(c.token)), QString::fromUtf8(c.result))
            << c.prompt;
}

TEST(PromptTemplateChips, AChipIsOnWheneverItsTokenIsASubstring)
{
    EXPECT_TRUE(containsVariable(QStringLiteral("x{{ocr}}y"), variable("{{ocr}}")));
    EXPECT_FALSE(containsVariable(QStringLiteral("{{OCR}}"), variable("{{ocr}}")));
}

TEST(CommandToolSelectionStoredForm, ReadingAndWritingFollowTheStoredForm)
{
    const QStringList all{"a_tool", "b_tool", "c_tool", "d_tool"};
    struct Case {
        std::optional<QString> stored;
        const char* name;
        bool on;
        std::optional<QString> result;
    };
    const Case cases[] = {
        // Spaces and empty parts read away; the write is sorted, no spaces.
        {QStringLiteral(" c_tool ,, a_tool\t"), "b_tool", true, QStringLiteral("a_tool,b_tool,c_tool")},
        // The last tool that was off: no list at all.
        {QStringLiteral("a_tool,b_tool,c_tool"), "d_tool", true, std::nullopt},
        // A full list, one off: the others are written.
        {QStringLiteral("a_tool,b_tool,c_tool,d_tool"), "a_tool", false, QStringLiteral("b_tool,c_tool,d_tool")},
        // No list means every tool: the first change starts from all of them.
        {std::nullopt, "c_tool", false, QStringLiteral("a_tool,b_tool,d_tool")},
        {std::nullopt, "c_tool", true, std::nullopt},
        // A stale name doesn't stand in for a tool that is off.
        {QStringLiteral("gone,a_tool,b_tool"), "c_tool", true, QStringLiteral("a_tool,b_tool,c_tool,gone")},
        {QStringLiteral("gone,a_tool,b_tool,c_tool"), "d_tool", true, std::nullopt},
        // Upper case sorts before lower case.
        {QStringLiteral("b_tool"), "Z_tool", true, QStringLiteral("Z_tool,b_tool")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandToolSelection::toggle(c.stored, all, QString::fromLatin1(c.name), c.on), c.result)
            << c.stored.value_or(QStringLiteral("<none>")).toStdString() << " " << c.name;
}

TEST(CommandToolSelectionStoredForm, ANameOfferedTwiceCountsOnce)
{
    // An MCP tool and a built-in tool with the same name.
    const QStringList all{"read_file", "read_file", "shell"};
    EXPECT_EQ(CommandToolSelection::toggle(QStringLiteral("shell"), all, QStringLiteral("read_file"), true),
              std::nullopt);
    EXPECT_EQ(CommandToolSelection::read(std::nullopt, all), (QSet<QString>{"read_file", "shell"}));
}

TEST(CommandToolSelectionStoredForm, CategoriesHaveTheirSymbols)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Calendar", "calendar"}, {"Reminders", "checklist"}, {"Notes", "note.text"}, {"Finder", "folder"},
        {"Shortcuts", "arrow.trianglehead.branch"}, {"System", "gearshape"}, {"Files", "doc.text"},
        {"Documents", "wrench"}, {"calendar", "wrench"},
    };
    for (const auto& [category, symbol] : cases)
        EXPECT_EQ(CommandToolSelection::iconForCategory(QString::fromLatin1(category)), QString::fromLatin1(symbol));
}

TEST(IconCatalogueSearch, FindsNamesInCatalogueOrderIgnoringCase)
{
    EXPECT_EQ(IconCatalogue::filteredSymbols(QStringLiteral("ARROW")),
              (QStringList{"arrow.triangle.2.circlepath", "arrow.up.doc", "square.and.arrow.up",
                           "arrow.right.arrow.left", "arrow.turn.up.right", "arrow.uturn.backward",
                           "leaf.arrow.triangle.circlepath"}));
    EXPECT_EQ(IconCatalogue::filteredSymbols(QStringLiteral("brain")),
              (QStringList{"brain", "brain.head.profile", "brain.filled.head.profile"}));
    EXPECT_TRUE(IconCatalogue::filteredSymbols(QStringLiteral("zzz")).isEmpty());
    EXPECT_TRUE(IconCatalogue::filteredSymbols(QStringLiteral(" ")).isEmpty());
    EXPECT_TRUE(IconCatalogue::filteredSymbols(QString()).isEmpty());
}

TEST(IconCatalogueSearch, TwelveGroupsOfSixteenDistinctNamesEachShipped)
{
    const auto& categories = IconCatalogue::iconCategories();
    ASSERT_EQ(categories.size(), 12);
    const QStringList all = IconCatalogue::allSymbols();
    EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 192);
    for (const auto& category : categories)
        EXPECT_EQ(category.symbols.size(), 16) << category.category.toStdString();
    for (const QString& name : all)
        EXPECT_FALSE(IconCatalogue::symbolSource(name).isEmpty()) << name.toStdString();
    // Names never reach the file system as paths.
    EXPECT_TRUE(IconCatalogue::symbolSource(QStringLiteral("../icons/eye")).isEmpty());
}

TEST(CommandFieldRules, SlashNameLowersAndHyphensEachSpace)
{
    EXPECT_EQ(CommandFields::slashName(QStringLiteral("My Cool  Command")), QStringLiteral("/my-cool--command"));
    EXPECT_EQ(CommandFields::slashName(QStringLiteral("Tab\there")), QStringLiteral("/tab\there"));
    EXPECT_EQ(CommandFields::slashName(QString()), QStringLiteral("/"));
}

TEST(CommandFieldRules, WholeNumbersAreReadStrictly)
{
    struct Case {
        const char* text;
        std::optional<qint64> value;
    };
    const Case cases[] = {
        {"512", 512},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"+", std::nullopt},
        {"1.5", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandFields::parseInteger(QString::fromUtf8(c.text)), c.value) << c.text;
}
