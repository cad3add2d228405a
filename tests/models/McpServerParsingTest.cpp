// The MCP server record's text parsers and its per-tool switches.
#include "Core/Models/MCPServerConfig.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

// Runs the text parsers of MCPServerConfig over tables of input and expected output, then checks
// that the record's parsed accessors apply the same rules to its own fields. Command lines become
// word lists, environment and header text become maps keyed by name, and tool states go through
// JSON bytes in both directions. A refused header line goes missing alone, while one wrong tool
// state empties the whole map. The tests share no state; each builds its own server record and
// changes its fields step by step, so statement order matters inside a test.
TEST(ParseCommandLine, ShellLikeWords)
{
    struct Case {
        const char* name;
        QString line;
        QStringList words;
    } cases[] = {
        {"empty", QString(), {}},
        {"only whitespace", QStringLiteral(" \t\n "), {}},
        {"runs of whitespace separate once", QStringLiteral("  a \t b\n\nc  "), {"a", "b", "c"}},
        {"double quotes keep spaces", QStringLiteral("--name \"a b\" c"), {"--name", "a b", "c"}},
        {"single quotes keep spaces", QStringLiteral("'a b' c"), {"a b", "c"}},
        {"quotes inside a word join the parts", QStringLiteral("a\"b c\"d"), {"ab cd"}},
        {"empty quotes give an empty word", QStringLiteral("a \"\" b ''"), {"a", "", "b", ""}},
        {"backslash quote inside double quotes", QStringLiteral("\"say \\\"hi\\\"\""), {"say \"hi\""}},
        {"two backslashes inside double quotes", QStringLiteral("\"a\\\\b\""), {"a\\b"}},
        {"backslash n inside double quotes is n", QStringLiteral("\"a\\nb\""), {"anb"}},
        {"backslash stays inside single quotes", QStringLiteral("'a\\b'"), {"a\\b"}},
        {"other quote is ordinary inside quotes", QStringLiteral("\"it's\" 'say \"x\"'"), {"it's", "say \"x\""}},
        {"escaped space outside quotes", QStringLiteral("a\\ b c"), {"a b", "c"}},
        {"trailing backslash is kept", QStringLiteral("a b\\"), {"a", "b\\"}},
        {"trailing backslash inside an open double quote", QStringLiteral("\"a\\"), {"a\\"}},
        {"lone backslash", QStringLiteral("\\"), {"\\"}},
        {"unterminated quote takes the rest", QStringLiteral("a \"b c  d"), {"a", "b c  d"}},
        {"quote as the last character", QStringLiteral("a \""), {"a", ""}},
        {"no expansion", QStringLiteral("$HOME ~/x *.txt"), {"$HOME", "~/x", "*.txt"}},
        {"no-break space separates", QStringLiteral("a\u00a0b"), {"a", "b"}},
        {"combining mark stays with its letter", QStringLiteral("e\u0301 \"x\u0301\""), {"e\u0301", "x\u0301"}},
        {"emoji sequence is one character", QStringLiteral("\U0001F469\u200D\U0001F4BB arg"),
         {"\U0001F469\u200D\U0001F4BB", "arg"}},
        {"CRLF separates words", QStringLiteral("a\r\nb"), {"a", "b"}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name
    // tells which one it was.
    for (const auto& c : cases)
        EXPECT_EQ(MCPServerConfig::parseCommandLine(c.line), c.words) << c.name;

    MCPServerConfig server(QStringLiteral("s"), MCPServerType::local, QStringLiteral("npx"));
    EXPECT_TRUE(server.parsedArguments().isEmpty());
    // Present but null text must read like absent arguments: no words, not one empty word. Only
    // quotes can produce an empty word.
    server.arguments = QString();
    EXPECT_TRUE(server.parsedArguments().isEmpty());
    server.arguments = QStringLiteral("-y '@scope/server' --dir \"/my files\"");
    EXPECT_EQ(server.parsedArguments(), (QStringList{"-y", "@scope/server", "--dir", "/my files"}));
}

// Each line is trimmed of outer spaces and tabs first and then split at its first equals sign, so
// "A = 1" gives the name "A " and the value " 1", and "URL=a=b=c" keeps "a=b=c" as the value.
// QString::trimmed() would not do for the trimming, since it also takes the carriage return that
// the last row expects to stay.
TEST(ParseEnvironment, NameEqualsValueLines)
{
    using Map = QMap<QString, QString>;
    struct Case {
        const char* name;
        QString text;
        Map expected;
    } cases[] = {
        {"later line wins", QStringLiteral("A=1\nA=2"), Map{{"A", "2"}}},
        {"spaces around = are kept", QStringLiteral("A = 1"), Map{{"A ", " 1"}}},
        {"outer spaces and tabs trimmed", QStringLiteral("\t A=1 \t"), Map{{"A", "1"}}},
        {"no = and blank lines skipped", QStringLiteral("JUSTNAME\n\n   \nB=2"), Map{{"B", "2"}}},
        {"empty name", QStringLiteral("=x"), Map{{"", "x"}}},
        {"value may hold =", QStringLiteral("URL=a=b=c"), Map{{"URL", "a=b=c"}}},
        {"empty value", QStringLiteral("E="), Map{{"E", ""}}},
        {"carriage return is not trimmed", QStringLiteral("A=1\r\nB=2"), Map{{"A", "1\r"}, {"B", "2"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MCPServerConfig::parseEnvironmentLines(c.text), c.expected) << c.name;

    MCPServerConfig server(QStringLiteral("s"), MCPServerType::local);
    EXPECT_TRUE(server.parsedEnvironment().isEmpty());
    server.environmentVars = QStringLiteral("TOKEN=abc");
    EXPECT_EQ(server.parsedEnvironment(), (Map{{"TOKEN", "abc"}}));
}

// The split is at the first colon, and name and value are trimmed separately, unlike environment
// lines. What is left must have a non-empty name and no control characters, or the line is dropped
// and the following ones are still read. A carriage return inside a value matters because HTTP
// software may take it for the end of a header line; one right before the line feed is just part
// of a CRLF ending.
TEST(ParseHeaders, NameColonValueLinesWithoutSmuggling)
{
    using Map = QMap<QString, QString>;
    struct Case {
        const char* name;
        QString text;
        Map expected;
    } cases[] = {
        {"spaces around : are dropped", QStringLiteral("Authorization : Bearer x"), Map{{"Authorization", "Bearer x"}}},
        {"value may hold :", QStringLiteral("X-Time: 12:30:00"), Map{{"X-Time", "12:30:00"}}},
        {"name and colon only", QStringLiteral("X-Empty:"), Map{{"X-Empty", ""}}},
        {"later line wins, names exact", QStringLiteral("A: 1\nA: 2\na: 3"), Map{{"A", "2"}, {"a", "3"}}},
        {"no colon and blank lines skipped", QStringLiteral("junk\n\n  \nB: 2"), Map{{"B", "2"}}},
        {"pasted CRLF lines", QStringLiteral("A: 1\r\nB: 2\r\n"), Map{{"A", "1"}, {"B", "2"}}},
        {"carriage return inside a value is refused", QStringLiteral("A: 1\rInjected: yes\nB: 2"), Map{{"B", "2"}}},
        {"control character in a name is refused", QStringLiteral("X\u0001Y: 1\nB: 2"), Map{{"B", "2"}}},
        {"NUL in a value is refused", QStringLiteral("A: x") + QChar(0) + QStringLiteral("y\nB: 2"), Map{{"B", "2"}}},
        {"DEL and C1 controls are refused", QStringLiteral("A: x\u007f\nC: \u0085z\nB: 2"), Map{{"B", "2"}}},
        {"empty name is refused", QStringLiteral(": value\nB: 2"), Map{{"B", "2"}}},
        {"tab inside a value is refused", QStringLiteral("A: x\ty"), Map{}},
        {"outer tabs are trimmed", QStringLiteral("\tA:\tx\t"), Map{{"A", "x"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MCPServerConfig::parseHeaderLines(c.text), c.expected) << c.name;

    // The two empty optionals take the places of command and arguments, which a remote server does
    // without.
    MCPServerConfig server(QStringLiteral("s"), MCPServerType::remote, std::nullopt, std::nullopt,
                           QStringLiteral("https://mcp.example/mcp"), MCPTransportType::http);
    EXPECT_TRUE(server.parsedHeaders().isEmpty());
    server.headers = QStringLiteral("X-Api-Key: k");
    EXPECT_EQ(server.parsedHeaders(), (Map{{"X-Api-Key", "k"}}));
}

// Reading is all or nothing: in {"a":true,"b":1} the valid entry "a" is lost along with "b", and
// the result looks the same as for an empty object.
TEST(ToolStates, JsonObjectOfBooleans)
{
    MCPServerConfig server(QStringLiteral("s"), MCPServerType::local);
    struct Case {
        const char* name;
        QByteArray data;
        QMap<QString, bool> expected;
    } cases[] = {
        {"not JSON", "nope", {}},
        {"an array", "[true]", {}},
        {"a non-boolean value spoils the map", R"({"a":true,"b":1})", {}},
        {"booleans", R"({"a":true,"b":false})", {{"a", true}, {"b", false}}},
        {"empty object", "{}", {}},
    };
    for (const auto& c : cases) {
        server.toolStatesData = c.data;
        EXPECT_EQ(server.toolStates(), c.expected) << c.name;
    }
    // The last name has a space and letters outside ASCII, so the round trip also covers the
    // encoding of keys.
    const QMap<QString, bool> states{{"read_file", true}, {"write_file", false}, {"ünïcödé tool", true}};
    server.setToolStates(states);
    ASSERT_TRUE(server.toolStatesData);
    EXPECT_EQ(server.toolStates(), states);
    // Looks at the bytes with Qt's own parser, so a mistake made alike in writing and reading
    // can't hide. A switch that is off must be stored as false; a missing key would give an
    // undefined value, which is not equal to it.
    EXPECT_EQ(QJsonDocument::fromJson(*server.toolStatesData).object().value(QStringLiteral("write_file")),
              QJsonValue(false));
}
