// The General pane's model over a real store file: the one settings record,
// the two prompts edited live (the command bar's next request reads them),
// what showing the pane hands the speech manager, and the log folder shown
// in the file manager (a stand-in FileManager1 service on the session bus,
// and xdg-open when there is none).
#include "Core/AppState.h"
#include "Core/Logging/AppLogger.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/Settings/Controls/FocusScroller.h"
#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "platform/files/FileManager.h"

#include "ExecutorTestSupport.h"
#include "FakeSpeech.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <sqlite3.h>

using executortest::TempStore;
using Target = GeneralSettingsViewModel::PromptEditorTarget;

using testsupport::waitUntil;

namespace {

// Members are destroyed in reverse order, so the pane goes before the AppState it points at, and
// both go before the store and the microphone they were built on. Keep that order when adding
// members.
class GeneralPane : public ::testing::Test {
protected:
    // The model container is attached before the pane gets the AppState, so the pane does not meet
    // an AppState without a store. Nothing here creates the settings record; tests count on
    // starting with an empty table.
    void SetUp() override
    {
        // The raw pointer is taken before the move hands the fake to the speech manager. Tests use
        // it to say which model files are present and to read which loads were asked for, so it is
        // valid only while the manager lives.
        auto owned = std::make_unique<FakeEngines>();
        engines = owned.get();
        AppState::Services services;
        // The manager is both the service the AppState hands out and an entry in the owned list
        // that travels with it. The fixture deletes nothing itself.
        services.sttManager = new SpeechToTextManager(
            SpeechToTextManager::Dependencies{std::move(owned), mic.factory(), std::make_unique<FakeClock>()});
        services.owned << services.sttManager;
        appState = std::make_unique<AppState>(std::move(services));
        appState->setModelContainer(store.get());
        pane.setAppState(appState.get());
    }

    // Returns the whole table rather than one record, so a test can also notice a second one.
    QList<AppSettings> stored() const { return store->fetchAllSettings(); }

    // Saves a default record after applying the change, and returns the copy that went in, so a
    // test can compare it later with hasSameFields. The default argument is an empty
    // std::function, which would throw if called, hence the check.
    AppSettings seed(const std::function<void(AppSettings&)>& change = {})
    {
        AppSettings s = AppSettings::makeDefault();
        if (change)
            change(s);
        EXPECT_TRUE(store->save(s));
        return s;
    }

    // Runs SQL on the store file through a connection of its own.
    void execSql(const char* sql)
    {
        // The triggers created this way belong to the database file's schema, not to this
        // connection, so they also bind the writes the store makes on its own connection.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store->path().toUtf8().constData(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
        // The text is copied before it is freed because the assertion prints it last. Asserting
        // only after sqlite3_close keeps a failing statement from leaving the connection open.
        const std::string text = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    // Asks for the templates the way a command bar request does, with the flag false. An unset
    // prompt and a failed fetch both come back as an empty string, so a comparison with real text
    // fails in either case.
    QString nextBarPrompt() const
    {
        QString error;
        const auto templates = CommandBarViewModel::fetchPromptTemplates(appState.get(), false, &error);
        EXPECT_TRUE(templates) << error.toStdString();
        return templates ? templates->defaultCommandBarPrompt.value_or(QString()) : QString();
    }

    // The same fetch with the flag true, which yields the global template. A failure has no
    // expectation of its own here; it returns an empty string, and the caller's contains() check
    // then fails.
    QString nextGlobalPrompt() const
    {
        QString error;
        const auto templates = CommandBarViewModel::fetchPromptTemplates(appState.get(), true, &error);
        return templates ? templates->globalTemplate : QString();
    }

    TempStore store;
    FakeMicrophone mic;
    FakeEngines* engines = nullptr;
    std::unique_ptr<AppState> appState;
    GeneralSettingsViewModel pane;
};

// ---- the settings record ----

TEST_F(GeneralPane, AnEmptyStoreGetsOneRecordWithTheDefaultsAndNeverASecond)
{
    // SetUp has already attached the AppState, so this shows that attaching creates no record. The
    // settings() call on the next line does.
    ASSERT_TRUE(stored().isEmpty());
    const AppSettings first = pane.settings();
    ASSERT_EQ(stored().size(), 1);
    EXPECT_TRUE(stored().first().hasSameFields(first));
    EXPECT_EQ(first.globalSystemPrompt, AppSettings::defaultGlobalSystemPrompt());
    EXPECT_EQ(pane.promptText(Target::defaultCommandBar), AppSettings::defaultCommandBarPromptText());

    // Showing the pane again, or a second pane, finds the same record.
    pane.appear();
    // The second pane has no memory of the first one's record, so it can arrive at the same id
    // only by reading the store.
    GeneralSettingsViewModel other;
    other.setAppState(appState.get());
    other.appear();
    EXPECT_EQ(other.settings().id, first.id);
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(GeneralPane, ReadingAnExistingRecordWritesNothing)
{
    // The seeded values are ones a reader might be tempted to tidy up on the way: an unset prompt
    // that has a built-in text, and two names that match no known model or variant.
    const AppSettings seeded = seed([](AppSettings& s) {
        s.defaultCommandBarPrompt.reset();
        s.selectedSTTModelRawValue = QStringLiteral("no-such-model");
        s.selectedWhisperVariantRawValue = QStringLiteral("enormous");
    });
    // Any write would fail loudly from here on.
    execSql("CREATE TRIGGER refuse BEFORE UPDATE ON AppSettings BEGIN SELECT RAISE(ABORT, 'read only'); END;"
            "CREATE TRIGGER refuseNew BEFORE INSERT ON AppSettings BEGIN SELECT RAISE(ABORT, 'read only'); END;");
    pane.appear();
    pane.openPromptEditor(QStringLiteral("defaultCommandBar"));
    EXPECT_EQ(pane.editedPrompt(), AppSettings::defaultCommandBarPromptText());
    pane.closePromptEditor();
    ASSERT_EQ(stored().size(), 1);
    EXPECT_TRUE(stored().first().hasSameFields(seeded));
    // The editor showed the built-in text, yet the field is still unset: the text is filled in for
    // display and not copied into the record.
    EXPECT_FALSE(stored().first().defaultCommandBarPrompt.has_value());
}

TEST_F(GeneralPane, ARecordThatCouldNotBeSavedIsKeptAndSavedLaterNeverDuplicated)
{
    execSql("CREATE TRIGGER refuseNew BEFORE INSERT ON AppSettings BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    // The insert is refused, but settings() still returns a record. Its id is noted here because
    // the later steps must keep finding this same record and not make a fresh one.
    const QUuid id = pane.settings().id;
    pane.setPromptText(Target::system, QStringLiteral("Be brief."));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(pane.settings().id, id);
    EXPECT_EQ(pane.promptText(Target::system), QStringLiteral("Be brief."));

    execSql("DROP TRIGGER refuseNew;");
    // Nothing but this settings() call happens between dropping the trigger and counting the rows,
    // so reading the settings is what retries the save. The row that lands carries the first id
    // and the edit made while inserts were refused.
    EXPECT_EQ(pane.settings().id, id);
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored().first().id, id);
    EXPECT_EQ(stored().first().globalSystemPrompt, QStringLiteral("Be brief."));
}

TEST_F(GeneralPane, AnEditThatCouldNotBeSavedStaysInTheRecordInMemory)
{
    seed();
    // The record exists already, so an edit is an UPDATE; refusing inserts would not stop it.
    execSql("CREATE TRIGGER refuse BEFORE UPDATE ON AppSettings BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    pane.setPromptText(Target::system, QStringLiteral("Kept"));
    EXPECT_EQ(pane.promptText(Target::system), QStringLiteral("Kept"));
    // Memory and store now differ on purpose: the pane answers "Kept" while the row still has the
    // default prompt.
    EXPECT_EQ(stored().first().globalSystemPrompt, AppSettings::defaultGlobalSystemPrompt());
    EXPECT_EQ(stored().size(), 1);
}

// ---- the prompts ----

TEST_F(GeneralPane, EachEditorOpensOnItsPrompt)
{
    // storedBarPrompt is what the record holds, shown is what the editor must display, and chips
    // says whether the variable chips belong to that editor.
    struct Case {
        const char* name;
        std::optional<QString> storedBarPrompt;
        const char* target;
        QString shown;
        bool chips;
    };
    // Unset and empty are different states. nullopt shows the built-in text, while an empty string
    // means the user cleared the prompt and shows nothing.
    const Case cases[] = {
        {"system prompt as stored", QStringLiteral("x"), "system", QStringLiteral("Mine"), false},
        {"bar prompt as stored", QStringLiteral("Bar {{selectedText}}"), "defaultCommandBar",
         QStringLiteral("Bar {{selectedText}}"), true},
        {"unset bar prompt shows the built-in text", std::nullopt, "defaultCommandBar",
         AppSettings::defaultCommandBarPromptText(), true},
        {"empty bar prompt stays empty", QString(""), "defaultCommandBar", QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is deleted behind the pane's back and a new one is seeded, so opening the editor
        // has to read the store again and not reuse the previous case's text.
        execSql("DELETE FROM AppSettings;");
        seed([&](AppSettings& s) {
            s.globalSystemPrompt = QStringLiteral("Mine");
            s.defaultCommandBarPrompt = c.storedBarPrompt;
        });
        pane.openPromptEditor(QString::fromLatin1(c.target));
        EXPECT_EQ(pane.promptEditorTargetText(), QString::fromLatin1(c.target));
        EXPECT_EQ(pane.editedPrompt(), c.shown);
        EXPECT_EQ(pane.showsContextVariables(), c.chips);
        pane.closePromptEditor();
        // Opening and closing without typing must leave the field as it was: nullopt stays nullopt
        // and does not turn into the text that was shown.
        EXPECT_EQ(stored().first().defaultCommandBarPrompt, c.storedBarPrompt);
    }
    // The chips are the prompt variables.
    QStringList tokens;
    for (const QVariant& chip : pane.contextVariables())
        tokens << chip.toMap().value(QStringLiteral("token")).toString();
    EXPECT_TRUE(tokens.contains(QStringLiteral("{{selectedText}}")));
    EXPECT_TRUE(tokens.contains(QStringLiteral("{{transcript}}")));
}

TEST_F(GeneralPane, AnUnknownTargetOpensNoEditor)
{
    seed();
    // Target names match exactly, including case: "System" and "defaultcommandbar" differ from the
    // real names by case alone and are still refused.
    for (const char* raw : {"", "System", "defaultcommandbar", "other"}) {
        pane.openPromptEditor(QString::fromLatin1(raw));
        EXPECT_TRUE(pane.promptEditorTargetText().isEmpty()) << raw;
        EXPECT_FALSE(pane.currentPromptEditorTarget());
    }
    // Writing with no editor open stores nothing.
    pane.setEditedPrompt(QStringLiteral("lost"));
    EXPECT_TRUE(stored().first().hasSameFields(pane.settings()));
    EXPECT_EQ(stored().first().globalSystemPrompt, AppSettings::defaultGlobalSystemPrompt());
}

TEST_F(GeneralPane, EveryKeystrokeIsStoredAndTheNextBarRequestUsesIt)
{
    seed();
    pane.openPromptEditor(QStringLiteral("defaultCommandBar"));
    QString typed;
    // Sixteen characters make sixteen saves, and the store is read after each one. ASSERT stops at
    // the first keystroke that did not arrive instead of reporting every later one too.
    for (const QChar ch : QStringLiteral("Reply in French ")) {
        typed += ch;
        pane.setEditedPrompt(typed);
        ASSERT_EQ(stored().first().defaultCommandBarPrompt, typed);
    }
    // The stored text still ends in the typed space, but the request gets it without: trimming
    // happens when the prompt is read for use, not when it is saved.
    EXPECT_EQ(nextBarPrompt(), QStringLiteral("Reply in French"));

    pane.closePromptEditor();
    pane.openPromptEditor(QStringLiteral("system"));
    pane.setEditedPrompt(QStringLiteral("  Answer tersely.\n"));
    // Stored as typed, never trimmed.
    EXPECT_EQ(stored().first().globalSystemPrompt, QStringLiteral("  Answer tersely.\n"));
    EXPECT_TRUE(nextGlobalPrompt().contains(QStringLiteral("Answer tersely.")));

    // Closing writes nothing more: a change made elsewhere meanwhile stays.
    AppSettings elsewhere = stored().first();
    // The editor is still open with its own text when another writer saves. If closing saved the
    // editor's text again, it would overwrite "from elsewhere" with "Answer tersely.".
    elsewhere.globalSystemPrompt = QStringLiteral("from elsewhere");
    ASSERT_TRUE(store->save(elsewhere));
    pane.closePromptEditor();
    EXPECT_EQ(stored().first().globalSystemPrompt, QStringLiteral("from elsewhere"));
    EXPECT_EQ(stored().size(), 1);
}

// ---- showing the pane ----

TEST_F(GeneralPane, ShowingThePaneHandsTheStoredSpeechChoicesToTheManager)
{
    // The first three texts go into the record as they are; the expected values are what the
    // manager must hold after the pane is shown. No expected microphone means the system default.
    struct Case {
        const char* name;
        QString model, variant, microphone;
        SpeechToTextModel expectedModel;
        WhisperModelVariant expectedVariant;
        std::optional<QString> expectedMicrophone;
    };
    const Case cases[] = {
        {"whisper base on a chosen microphone", QStringLiteral("whisper"), QStringLiteral("base"),
         QStringLiteral("alsa_input.usb-Mic"), SpeechToTextModel::whisper, WhisperModelVariant::base,
         QStringLiteral("alsa_input.usb-Mic")},
        {"unknown names fall back, empty microphone is the default", QStringLiteral("nonsense"),
         QStringLiteral("huge"), QString(), SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny,
         std::nullopt},
    };
    SpeechToTextManager* manager = appState->sttManager();
    // Starting from a device that neither case stores makes both directions visible: the first
    // case must replace it, and the second must clear the first case's device to nullopt.
    manager->setSelectedInputDeviceUID(QStringLiteral("left over"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        execSql("DELETE FROM AppSettings;");
        const AppSettings seeded = seed([&](AppSettings& s) {
            s.selectedSTTModelRawValue = c.model;
            s.selectedWhisperVariantRawValue = c.variant;
            s.selectedSTTMicrophoneID = c.microphone;
        });
        pane.appear();
        // In the second case "nonsense" becomes parakeetTdtV3 and "huge" becomes tiny in the
        // manager alone; the record keeps the unknown names.
        EXPECT_EQ(manager->selectedModel(), c.expectedModel);
        EXPECT_EQ(manager->selectedWhisperVariant(), c.expectedVariant);
        EXPECT_EQ(manager->selectedInputDeviceUID(), c.expectedMicrophone);
        // The stored texts are left as they were.
        EXPECT_TRUE(stored().first().hasSameFields(seeded));
    }
}

TEST_F(GeneralPane, ShowingThePaneLoadsAModelWhoseFilesArePresent)
{
    seed([](AppSettings& s) {
        s.selectedSTTModelRawValue = rawValue(SpeechToTextModel::whisper);
        s.selectedWhisperVariantRawValue = rawValue(WhisperModelVariant::small);
    });
    // The selection's key is how the fake engines identify a model's files, so the present set and
    // the recorded load can be compared through it.
    const SpeechModelSelection selection{SpeechToTextModel::whisper, WhisperModelVariant::small};
    engines->present.insert(selection.key());
    pane.appear();
    // Loading finishes some time after appear() returns, so readiness is waited for. Exactly one
    // load must follow, which rules out one for the model and another for the variant.
    ASSERT_TRUE(waitUntil([&] { return appState->sttManager()->isModelReady(); }));
    ASSERT_EQ(engines->loads.size(), 1);
    EXPECT_EQ(engines->loads.first().key(), selection.key());
}

// ---- the log folder ----

TEST_F(GeneralPane, OpenLogsFolderCreatesTheFolderAndShowsIt)
{
    // The replacement opener records the folder, so the test opens no window on the machine it
    // runs on.
    QStringList shown;
    pane.setFolderOpener([&](const QString& folder) { shown << folder; });
    EXPECT_EQ(pane.logsPath(), AppLogger::logsDirectory());
    pane.openLogsFolder();
    EXPECT_EQ(shown, QStringList{AppLogger::logsDirectory()});
    AppLogStore::shared().flush();
    EXPECT_TRUE(QDir(AppLogger::logsDirectory()).exists());
}

} // namespace

// ---- the file manager ----

// A file manager on the session bus that only notes what it was asked to
// show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Filled when the event loop delivers a bus call, so a test must wait for it rather than read
    // it straight after asking.
    QStringList shown;
public slots:
    // The bus finds this slot by its name and argument types, two of which the interface defines:
    // a list of URIs and a startup id. Renaming it or changing a parameter would make the call
    // fail.
    void ShowFolders(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId);
        shown << uris;
    }
};

TEST(FileManagerTest, TheFileManagerServiceIsAskedWhenOneRuns)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus (run inside scripts/test-session.sh)";
    // The fake lives on a connection of its own, so to the code under test, which has the shared
    // session connection, it is a separate program on the bus.
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fm"));
    ASSERT_TRUE(own.isConnected());
    if (own.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1")).value())
        GTEST_SKIP() << "a real file manager holds the name";
    FakeFileManager fake;
    // The object is registered before the name is claimed, so whoever sees the name on the bus
    // also finds the object behind it.
    ASSERT_TRUE(own.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    QTemporaryDir dir;
    // The space, the # and the ä all need escaping in a file URI. An unescaped # would begin a
    // fragment and cut the path short at "Logs dir ".
    const QString folder = dir.filePath(QStringLiteral("Logs dir #1 ä"));
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(FileManager::showFolder(folder));
    EXPECT_TRUE(waitUntil([&] { return !fake.shown.isEmpty(); }));
    ASSERT_EQ(fake.shown.size(), 1);
    EXPECT_EQ(QUrl(fake.shown.first()).toLocalFile(), folder);

    // The name has to be given up here: the next test skips itself when it finds the service
    // registered.
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fm"));
}

TEST(FileManagerTest, WithoutTheServiceXdgOpenGetsThePathAsOneArgument)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        const QString name = QStringLiteral("org.freedesktop.FileManager1");
        // A service that is merely activatable counts too, because the bus would start it on the
        // first call and xdg-open would not be reached.
        if (bus.interface()->isServiceRegistered(name).value() ||
            bus.interface()->activatableServiceNames().value().contains(name))
            GTEST_SKIP() << "a file manager service is available here";
    }
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("args"));
    const QString script = dir.filePath(QStringLiteral("xdg-open"));
    {
        // The inner scope closes the script before it is run. That flushes the text, and Linux
        // refuses to execute a file that is still open for writing.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The script writes one line per argument to a temporary name and renames it at the end,
        // so once the record file exists it is complete.
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KELM_TEST_ARGS.tmp\"\n"
                "mv \"$KELM_TEST_ARGS.tmp\" \"$KELM_TEST_ARGS\"\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray oldPath = qgetenv("PATH");
    // The script's folder goes in front so that its xdg-open is found first; the old PATH stays
    // behind it because the script itself needs mv.
    qputenv("PATH", dir.path().toUtf8() + ':' + oldPath);
    qputenv("KELM_TEST_ARGS", record.toUtf8());
    // Spaces, a semicolon and a command substitution would split or run if the path went through a
    // shell. The folder itself is not created.
    const QString folder = dir.filePath(QStringLiteral("a b; touch pwned $(id)"));
    const bool asked = FileManager::showFolder(folder);
    // The environment is restored before the first assertion, so a failure cannot leave the
    // altered PATH to later tests.
    qputenv("PATH", oldPath);
    qunsetenv("KELM_TEST_ARGS");
    ASSERT_TRUE(asked);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(record); }));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // One line holding the whole path proves one argument; a path split at its spaces would give
    // several lines.
    EXPECT_EQ(QString::fromUtf8(f.readAll()), folder + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("pwned"))));
}

#include "GeneralPaneTest.moc"

// Where a scrolled pane stands to show the control that took the focus: as
// little movement as shows it with its margin, never past the content's
// ends, and the top of a control taller than the view.
TEST(FocusScrollingTest, TheViewMovesAsLittleAsShowsTheFocusedBand)
{
    // The view is its current position, its height, where the content begins and how high the
    // content is. top and bottom bound the focused control in content coordinates.
    struct Case {
        const char* what;
        FocusScrolling::View view;
        qreal top, bottom, expected;
    };
    // A 300-high view over 1000 of content, margin 12.
    const Case cases[] = {
        {"already shown", {100, 300, 0, 1000}, 200, 230, 100},
        {"below: its bottom and margin at the view's bottom", {0, 300, 0, 1000}, 500, 530, 242},
        {"above: its top and margin at the view's top", {400, 300, 0, 1000}, 100, 130, 88},
        {"near the end: never past the content", {0, 300, 0, 1000}, 960, 995, 700},
        {"near the start: never before it", {400, 300, 0, 1000}, 5, 30, 0},
        {"taller than the view: its top", {0, 300, 0, 1000}, 400, 800, 388},
        {"content shorter than the view", {0, 300, 0, 200}, 150, 190, 0},
        {"content that starts below zero", {-50, 300, -50, 1000}, -40, -20, -50},
    };
    // Worked through: below gives 530 + 12 - 300 = 242; above gives 100 - 12 = 88; near the end
    // 995 + 12 - 300 = 707 is held to 1000 - 300 = 700; near the start 5 - 12 = -7 is held to 0;
    // the tall control gives 400 - 12 = 388.
    for (const Case& c : cases)
        EXPECT_EQ(FocusScrolling::contentYShowing(c.view, c.top, c.bottom, 12), c.expected) << c.what;
}
