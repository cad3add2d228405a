// The registry of the built-in tools: the catalogue the model sees, the
// switches and where they are kept, which tools a request may offer, the
// wrapper that turns failures into text, and the argument readers.
#include "Features/SystemTools/SystemToolError.h"
#include "Features/SystemTools/SystemToolManager.h"
#include "Features/SystemTools/ToolArguments.h"
#include "Features/SystemTools/ToolSchema.h"

#include "executor/ExecutorTestSupport.h"
#include "SystemToolsTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>

using namespace executortest;
using namespace systemtoolstest;

namespace {

// The return type is an optional so that a policy can stand beside std::nullopt in the case table.
// An absent flag or list stays distinct from false and from an empty list, and the tests depend on
// that difference.
std::optional<ToolExecutionPolicy> policy(std::optional<bool> enabled, std::optional<QString> names)
{
    return ToolExecutionPolicy(enabled, std::move(names));
}

// Each test starts with an empty directory, so there is no settings file until the test stores one
// or a manager writes one. Calling make() again on the same path imitates a restart of the
// program.
class Registry : public ::testing::Test {
protected:
    QString settingsFile() const { return dir.filePath(QStringLiteral("kelm.conf")); }
    std::unique_ptr<SystemToolManager> make() { return std::make_unique<SystemToolManager>(settingsFile()); }

    // The stored switches as their JSON text, read the way another program
    // would read the file.
    QString storedText() const
    {
        QSettings stored(settingsFile(), QSettings::IniFormat);
        return stored.value(QStringLiteral("systemToolStates")).toString();
    }
    // Text that is not a JSON object comes out as an empty object, so a missing key and an
    // unreadable value look alike here. Compare storedText() where the exact text matters.
    QJsonObject stored() const { return QJsonDocument::fromJson(storedText().toUtf8()).object(); }
    void store(const QString& text)
    {
        // The QSettings object lives only for this call. Its destructor writes the pending change
        // out, so the text is in the file before the next manager is made.
        QSettings stored(settingsFile(), QSettings::IniFormat);
        stored.setValue(QStringLiteral("systemToolStates"), text);
    }

    // Keeps the order in which tools() lists them, which is not alphabetical: the Files tools are
    // expected as file_read, file_edit, file_write.
    QStringList enabledIn(const SystemToolManager& manager, const QString& category)
    {
        QStringList out;
        for (const SystemToolManager::ToolSummary& tool : manager.tools(category)) {
            if (tool.enabled)
                out.append(tool.name);
        }
        return out;
    }

    // Removes the directory when the fixture goes. The managers are locals of the test bodies, so
    // they are gone before their file is.
    QTemporaryDir dir;
};

TEST_F(Registry, AFirstStartSwitchesOnOnlyTheCommandTools)
{
    // Has to exist before make(), or the line logged while the manager starts would be missed.
    LogCapture log;
    auto manager = make();

    const QStringList names = manager->allToolNames();
    // Adding or removing a tool means changing this number, the one in the log line at the end of
    // this test and the catalogue copy.
    ASSERT_EQ(names.size(), 35);
    EXPECT_EQ(names.mid(0, 5), (QStringList{QStringLiteral("calendar_create"), QStringLiteral("calendar_next"),
                                            QStringLiteral("calendar_today"), QStringLiteral("calendar_upcoming"),
                                            QStringLiteral("clipboard_get")}));
    // The five names above pin only the head of the list; the comparison with a sorted copy covers
    // the order of the rest.
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);

    EXPECT_EQ(manager->categories(),
              (QStringList{QStringLiteral("Calendar"), QStringLiteral("Reminders"), QStringLiteral("Notes"),
                           QStringLiteral("Finder"), QStringLiteral("Shortcuts"), QStringLiteral("System"),
                           QStringLiteral("Files"), QStringLiteral("Documents"), QStringLiteral("Network"),
                           QStringLiteral("Commands")}));
    // Walks all the categories, so a tool that starts switched on anywhere outside Commands fails
    // here, with its category named.
    for (const QString& category : manager->categories()) {
        const QStringList expected = category == QLatin1String("Commands")
                                         ? QStringList{QStringLiteral("create_command"), QStringLiteral("edit_command")}
                                         : QStringList();
        EXPECT_EQ(enabledIn(*manager, category), expected) << category.toStdString();
    }
    EXPECT_TRUE(manager->tools(QStringLiteral("calendar")).isEmpty()) << "categories compare exactly";

    // Only the two tools that are on get an entry. The other 33 are absent, not stored as false.
    EXPECT_EQ(stored(), (QJsonObject{{"create_command", true}, {"edit_command", true}}));
    EXPECT_TRUE(log.messages(QStringLiteral("SystemTools"))
                    .contains(QStringLiteral("Initialized with 35 tools")));
}

TEST_F(Registry, ThePolicyDecidesBetweenTheSwitchesAndTheNamedList)
{
    auto manager = make();
    manager->setEnabled(true, QStringLiteral("notify"));
    // One default is switched off and one other tool on, so the switches differ from the
    // first-start state. A case that fell back to the defaults would be noticed.
    manager->setEnabled(false, QStringLiteral("edit_command"));
    // "shell" and "file_read" stay off.

    const QStringList switchedOn{QStringLiteral("create_command"), QStringLiteral("notify")};
    struct Case {
        const char* what;
        std::optional<ToolExecutionPolicy> policy;
        QStringList expected;
    };
    // The list counts only when the flag is true. "shell, file_read,,some_mcp_tool" splits into
    // four parts: blanks are trimmed, the empty part and the name outside the registry drop out,
    // and file_read comes before shell in the result although it was listed second. A list that is
    // present but empty offers nothing, while an absent list falls back to the switches.
    const QList<Case> cases{
        {"no policy: the switches", std::nullopt, switchedOn},
        {"nothing decided: the switches", policy(std::nullopt, std::nullopt), switchedOn},
        {"flag absent, list ignored", policy(std::nullopt, QStringLiteral("shell")), switchedOn},
        {"enabled without a list: the switches", policy(true, std::nullopt), switchedOn},
        {"enabled with a list: exactly the listed, switches ignored",
         policy(true, QStringLiteral("shell, file_read,,some_mcp_tool")),
         {QStringLiteral("file_read"), QStringLiteral("shell")}},
        {"names compare case-sensitively", policy(true, QStringLiteral("Shell")), {}},
        {"an empty list offers nothing", policy(true, QString()), {}},
        {"a list of commas and blanks offers nothing", policy(true, QStringLiteral(" , \t,")), {}},
        {"disabled: nothing", policy(false, std::nullopt), {}},
        {"disabled wins over a list", policy(false, QStringLiteral("create_command")), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(manager->activeTools(c.policy)), c.expected) << c.what;

    // The offered tools are the registry's own: description and schema.
    const llm::ToolMap offered = manager->activeTools(policy(true, QStringLiteral("shell")));
    // Compares the whole array, so command has to be the one required argument of shell.
    EXPECT_EQ(offered.value(QStringLiteral("shell")).inputSchema.value(QStringLiteral("required")).toArray(),
              QJsonArray{QStringLiteral("command")});

    // Starts only here, because the comparison below is exact and the calls made above would add
    // their own lines. Three calls give three lines, and a disabled policy logs a different text
    // than an empty list does.
    LogCapture log;
    manager->activeTools(policy(true, QStringLiteral("shell, file_read")));
    manager->activeTools(policy(false, QStringLiteral("shell")));
    manager->activeTools(policy(true, QString()));
    EXPECT_EQ(log.messages(QStringLiteral("SystemTools")),
              (QStringList{QStringLiteral("activeTools returning 2 tools: file_read, shell"),
                           QStringLiteral("Command has tools disabled, returning empty"),
                           QStringLiteral("activeTools returning 0 tools")}));
}

TEST_F(Registry, SwitchesSurviveARestartAndOnlyTheirOwnChangesAreWritten)
{
    {
        // The inner scope destroys this manager before the file is read and a second manager is
        // made, as when the program ends and starts again.
        auto manager = make();
        QSignalSpy changed(manager.get(), &SystemToolManager::toolStatesChanged);
        manager->setEnabled(true, QStringLiteral("shell"));
        manager->setEnabled(false, QStringLiteral("create_command"));
        manager->setEnabled(true, QStringLiteral("not_a_tool"));
        // One signal for each call, even for a name that is in no catalogue.
        EXPECT_EQ(changed.count(), 3);
    }
    // Switching a tool off stores false and does not remove its key. Without that entry the next
    // start could not tell a default the user refused from one never written.
    EXPECT_EQ(stored(), (QJsonObject{{"create_command", false}, {"edit_command", true}, {"not_a_tool", true},
                                     {"shell", true}}));

    // Another program's copy of the file changes under us: a start that adds
    // no default writes nothing back.
    const QString handEdited =
        QStringLiteral(R"({"create_command":false,"edit_command":true,"not_a_tool":true,"shell":true,"say":true})");
    store(handEdited);
    auto manager = make();
    // The text lists "say" after "shell", while QJsonDocument writes an object's keys sorted. A
    // rewrite with the same content would therefore still change the text and fail here.
    EXPECT_EQ(storedText(), handEdited);
    EXPECT_FALSE(manager->isEnabled(QStringLiteral("create_command"))) << "a stored false stays false";
    EXPECT_EQ(names(manager->activeTools(std::nullopt)),
              (QStringList{QStringLiteral("edit_command"), QStringLiteral("say"), QStringLiteral("shell")}))
        << "an unknown name is kept but offered nowhere";
    // isEnabled() answers from the stored switches alone; activeTools() also needs the tool to be
    // in the catalogue.
    EXPECT_TRUE(manager->isEnabled(QStringLiteral("not_a_tool")));
}

TEST_F(Registry, ADamagedStoredMapStartsOverFromTheFirstStartDefaults)
{
    // One value that is not a boolean, and the whole map is dropped: a map
    // repaired entry by entry could keep "shell" switched on.
    const QJsonObject defaults{{"create_command", true}, {"edit_command", true}};
    const QStringList defaultOn{QStringLiteral("create_command"), QStringLiteral("edit_command")};
    // The first three texts carry "shell":true beside the bad value, so a partial load would show.
    // The first also stores create_command as false, and that choice is lost with the rest: the
    // tool is expected to be on again. The last two are not objects at all.
    const QList<std::pair<const char*, QString>> cases{
        {"one text among booleans", QStringLiteral(R"({"shell":true,"create_command":false,"say":"yes"})")},
        {"one number", QStringLiteral(R"({"shell":true,"notify":1})")},
        {"one null", QStringLiteral(R"({"shell":true,"wait":null})")},
        {"no JSON object at all", QStringLiteral("shell=true")},
        {"a JSON array", QStringLiteral("[true]")},
    };
    for (const auto& [what, text] : cases) {
        // Replaces the defaults that the round before wrote back, and must come before make()
        // because the map is read when the manager starts.
        store(text);
        auto manager = make();
        EXPECT_EQ(names(manager->activeTools(std::nullopt)), defaultOn) << what;
        EXPECT_FALSE(manager->isEnabled(QStringLiteral("shell"))) << what;
        EXPECT_EQ(stored(), defaults) << what << ": the defaults are written back";
    }
}

TEST_F(Registry, ACategoryIsSwitchedAtOnceAndSavedOnce)
{
    auto manager = make();
    QSignalSpy changed(manager.get(), &SystemToolManager::toolStatesChanged);
    manager->setAllEnabled(true, QStringLiteral("Files"));
    // One signal for each of the five tools in Files, not one for the whole call.
    EXPECT_EQ(changed.count(), 5);
    EXPECT_EQ(enabledIn(*manager, QStringLiteral("Files")),
              (QStringList{QStringLiteral("file_read"), QStringLiteral("file_edit"), QStringLiteral("file_write"),
                           QStringLiteral("file_list"), QStringLiteral("file_search")}));
    EXPECT_TRUE(stored().value(QStringLiteral("file_search")).toBool());

    // An unknown category changes nothing but still writes the map (over a
    // value another program left there).
    store(QStringLiteral("{}"));
    // Forgets the five signals from Files, so that the zero below speaks of the unknown category
    // alone.
    changed.clear();
    manager->setAllEnabled(false, QStringLiteral("Nope"));
    EXPECT_EQ(changed.count(), 0);
    // Two first-start defaults plus the five Files tools make seven. The manager writes the map it
    // holds in memory and does not read the file again first, so the "{}" stored above is
    // replaced.
    EXPECT_EQ(stored().size(), 7);
    EXPECT_TRUE(stored().value(QStringLiteral("file_read")).toBool());
}

// The catalogue as the model sees it, checked against a reviewed copy. A
// change here changes what every model is told.
TEST_F(Registry, TheCatalogueMatchesTheReviewedSchemas)
{
    auto manager = make();
    // The macro has to expand to a string literal, since QStringLiteral takes nothing else.
    QFile file(QStringLiteral(KELM_CATALOGUE_GOLDEN));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << KELM_CATALOGUE_GOLDEN;
    // A copy that does not parse gives an empty array, which the size check below then reports.
    const QJsonArray golden = QJsonDocument::fromJson(file.readAll()).array();

    QJsonArray actual;
    for (const SystemToolDefinition& definition : manager->definitions()) {
        actual.append(QJsonObject{{"name", definition.name},
                                  {"category", definition.category},
                                  {"description", definition.description},
                                  {"inputSchema", definition.tool.inputSchema}});
        // The description is held twice, in the definition and in the tool handed to the model.
        // The reviewed copy is compared with the first only, so this check ties the second to it.
        EXPECT_EQ(definition.tool.description, definition.description);
    }
    // Set the variable to a path to get the current catalogue as a file. It is written before the
    // comparisons, so a run that then fails still leaves the new text to compare. The comparisons
    // are not skipped.
    if (qEnvironmentVariableIsSet("KELM_WRITE_CATALOGUE")) {
        QFile out(qEnvironmentVariable("KELM_WRITE_CATALOGUE"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(actual).toJson(QJsonDocument::Indented));
    }
    // Stops on a different size, because the loop pairs entries by position: one tool inserted
    // early would make each later entry look changed.
    ASSERT_EQ(actual.size(), golden.size());
    for (qsizetype i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(actual.at(i), golden.at(i))
            << QJsonDocument(actual.at(i).toObject()).toJson().toStdString();
    }
}

TEST_F(Registry, ToolsWithoutTheirExecutorSayWhyAndAFailureBecomesText)
{
    // A catalogue built with no executors at all: every tool says why.
    const QList<SystemToolDefinition> bare = SystemToolManager::buildAllTools({});
    const auto today = std::find_if(bare.cbegin(), bare.cend(), [](const SystemToolDefinition& d) {
        return d.name == QStringLiteral("calendar_today");
    });
    // Has to stop the test, as the next statement dereferences the iterator.
    ASSERT_NE(today, bare.cend());
    EXPECT_EQ(callToolText(today->tool),
              QStringLiteral("Error: The calendar_today tool is not available in this version of Kelm yet."));

    struct Case {
        const char* what;
        std::function<QCoro::Task<llm::JsonValue>()> run;
        QJsonValue expected;
    };
    const QList<Case> cases{
        {"a tool error's text", []() -> QCoro::Task<llm::JsonValue> {
             // The co_return after the throw is never reached, but it makes the lambda a
             // coroutine. The exception then travels inside the task and comes out when the task
             // is awaited, as it would from a real tool.
             throw SystemToolError::commandFailed(QStringLiteral("grep: bad regex «x»"));
             co_return llm::JsonValue();
         },
         QJsonValue(QStringLiteral("Error: grep: bad regex «x»"))},
        {"any exception's text", []() -> QCoro::Task<llm::JsonValue> {
             throw std::runtime_error("disk full");
             co_return llm::JsonValue();
         },
         QJsonValue(QStringLiteral("Error: disk full"))},
        {"a result passes unchanged", []() -> QCoro::Task<llm::JsonValue> {
             co_return llm::JsonValue(QJsonObject{{"status", 200}});
         },
         QJsonValue(QJsonObject{{"status", 200}})},
    };
    for (const Case& c : cases) {
        // Copied so that the tool's lambda owns its function and holds no reference to the loop's
        // case. That lambda is no coroutine itself; it passes on the task that run() creates.
        auto run = c.run;
        const SystemToolDefinition definition = SystemTools::makeTool(
            QStringLiteral("t"), QStringLiteral("d"), QStringLiteral("System"), SystemTools::emptySchema(),
            [run](llm::JsonValue, llm::ToolCallContext) { return run(); });
        EXPECT_EQ(callTool(definition.tool), c.expected) << c.what;
    }
}

TEST(ToolSchemas, RequiredIsLeftOutWhenEmptyAndKeepsItsOrder)
{
    const QJsonObject text = SystemTools::propertySchema(QStringLiteral("string"), QStringLiteral("x"));
    const QJsonObject none = SystemTools::objectSchema({{QStringLiteral("title"), text}}, {});
    EXPECT_FALSE(none.contains(QStringLiteral("required")));
    EXPECT_EQ(none.value(QStringLiteral("additionalProperties")), QJsonValue(false));

    // Title before date is deliberately not alphabetical: a required list that had been sorted, as
    // the keys of a QJsonObject are, would fail.
    const QJsonObject two = SystemTools::objectSchema(
        {{QStringLiteral("title"), text}, {QStringLiteral("date"), text}}, {QStringLiteral("title"), QStringLiteral("date")});
    EXPECT_EQ(two.value(QStringLiteral("required")).toArray(), (QJsonArray{QStringLiteral("title"), QStringLiteral("date")}));
}

// The readers never convert between JSON kinds.
TEST(ToolArguments, ReadersTakeOnlyTheirOwnKind)
{
    using namespace SystemTools;
    const auto input = [](const char* json) {
        QJsonValue value;
        llm::parseJsonText(QByteArray(json), &value);
        return value;
    };
    struct IntCase {
        const char* json;
        std::optional<qint64> expected;
    };
    // Fractions are cut towards zero, so -7.9 gives -7 and not -8. Both 64-bit limits must come
    // back exactly, which a detour through double would spoil: 9223372036854775807 would round up
    // to 2^63. 1e19 lies beyond the range and gives no value instead of the nearest limit. A
    // missing key, a null and an input that is no object all read as absent.
    const QList<IntCase> ints{
        {R"({"n":7})", 7},
        {R"({"n":7.9})", 7},
        {R"({"n":-7.9})", -7},
        {R"({"n":9223372036854775807})", std::numeric_limits<qint64>::max()},
        {R"({"n":-9223372036854775808})", std::numeric_limits<qint64>::min()},
        {R"({"n":1e19})", std::nullopt},
        {R"({"n":-1e19})", std::nullopt},
        {R"({"n":"7"})", std::nullopt},
        {R"({"n":true})", std::nullopt},
        {R"({"n":null})", std::nullopt},
        {R"({"m":7})", std::nullopt},
        {R"([7])", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(extractInt(input(c.json), QStringLiteral("n")), c.expected) << c.json;

    // JSON has one kind of number, so a whole 2 is also a valid double.
    EXPECT_EQ(extractDouble(input(R"({"n":2})"), QStringLiteral("n")), 2.0);
    EXPECT_EQ(extractDouble(input(R"({"n":"2"})"), QStringLiteral("n")), std::nullopt);
    // The optional equals false only if it holds a value, so a stored false is told apart from a
    // missing key.
    EXPECT_EQ(extractBool(input(R"({"b":false})"), QStringLiteral("b")), false);
    EXPECT_EQ(extractBool(input(R"({"b":"true"})"), QStringLiteral("b")), std::nullopt);
    EXPECT_EQ(extractBool(input(R"({"b":1})"), QStringLiteral("b")), std::nullopt);
    // An empty string counts as given; only a missing key or another kind reads as absent.
    EXPECT_EQ(extractString(input(R"({"s":""})"), QStringLiteral("s")), QString());
    EXPECT_TRUE(extractString(input(R"({"s":""})"), QStringLiteral("s")).has_value());
    // Surrounding blanks are kept; a tool that wants them gone has to trim them itself.
    EXPECT_EQ(extractString(input(R"({"s":"  padded  "})"), QStringLiteral("s")), QStringLiteral("  padded  "));
    EXPECT_EQ(extractString(input(R"({"s":3})"), QStringLiteral("s")), std::nullopt);
    // The input is itself the string "s", not an object with that key.
    EXPECT_EQ(extractString(QJsonValue(QStringLiteral("s")), QStringLiteral("s")), std::nullopt);
}

} // namespace
