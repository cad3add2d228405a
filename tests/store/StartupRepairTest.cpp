// Start-up seeding and migration of the settings record and the commands.
#include "StoreFixture.h"

#include "Core/Persistence/StartupRepair.h"


#include <sqlite3.h>

namespace {

// The returned function owns a copy of the list, so it can be called long after the argument is
// gone.
std::function<QStringList()> microphones(QStringList ids)
{
    return [ids] { return ids; };
}

} // namespace

TEST_F(StoreTest, FirstStartSeedsAndASecondStartChangesNothing)
{
    // The store holds no settings yet, so this run has to create the record, and does so without
    // reporting an error.
    const StartupRepairResult first = StartupRepair::run(*store, microphones({}));
    EXPECT_TRUE(first.settingsCreated);
    EXPECT_FALSE(first.error);
    // From here on the record is read through a store opened anew, which shows that it reached the
    // file.
    reopen();
    const QList<AppSettings> all = store->fetchAllSettings();
    ASSERT_EQ(all.size(), 1);
    // Refers into the list above, which stays alive to the end of the test; the last line compares
    // the stored record with it.
    const AppSettings& s = all.first();
    EXPECT_EQ(s.selectedSTTModelRawValue, QStringLiteral("parakeet_tdt_v3"));
    EXPECT_EQ(s.selectedWhisperVariantRawValue, QStringLiteral("tiny"));
    EXPECT_EQ(s.defaultCommandBarPrompt, AppSettings::defaultCommandBarPromptText());
    EXPECT_EQ(s.globalSystemPrompt, AppSettings::defaultGlobalSystemPrompt());

    // The counters are attached to the store object itself, so they have to be made after
    // reopen(), and after the first run, whose writes they must not count.
    SignalCounter settingsChanged(store.get(), &ModelStore::settingsChanged);
    SignalCounter commandsChanged(store.get(), &ModelStore::commandsChanged);
    const StartupRepairResult second = StartupRepair::run(*store, microphones({}));
    EXPECT_FALSE(second.settingsCreated);
    EXPECT_TRUE(second.repairedFields.isEmpty());
    EXPECT_EQ(second.commandsMigrated, 0);
    // Writing back identical values would pass the field checks as well; only the silent signals
    // show that the second start left the store alone.
    EXPECT_EQ(settingsChanged.count, 0) << "nothing was written";
    EXPECT_EQ(commandsChanged.count, 0);
    ASSERT_EQ(store->fetchAllSettings().size(), 1);
    EXPECT_TRUE(store->fetchSettings()->hasSameFields(s));
}

TEST_F(StoreTest, StoredValuesAreRepairedAndMigrated)
{
    // Holds the old placeholder twice and once in capitals: the first two are to be replaced,
    // {{APPNAME}} and the unrelated {{selectedText}} are not.
    const QString twice = QStringLiteral("Use {{appName}} and {{appName}} {{APPNAME}} {{selectedText}}");
    const QString migrated = QStringLiteral("Use {{appContext}} and {{appContext}} {{APPNAME}} {{selectedText}}");
    // Each case changes a default record through stored, has it repaired once and looks at the
    // outcome through check. An empty microphones function means that the case gives no device
    // list, which differs from microphones({}), a list that was asked for and came back empty. The
    // prompt likewise has two kinds of nothing: an absent one is filled in, an empty one is the
    // user's choice and stays.
    struct Case {
        const char* name;
        std::function<void(AppSettings&)> stored;
        std::function<QStringList()> microphones;
        std::function<void(const AppSettings&)> check;
    } cases[] = {
        {"absent prompt gets the default", [](AppSettings& s) { s.defaultCommandBarPrompt.reset(); }, {},
         [](const AppSettings& s) { EXPECT_EQ(s.defaultCommandBarPrompt, AppSettings::defaultCommandBarPromptText()); }},
        {"empty prompt stays empty", [](AppSettings& s) { s.defaultCommandBarPrompt = QString(); }, {},
         [](const AppSettings& s) { EXPECT_EQ(s.defaultCommandBarPrompt, QString()); }},
        {"the earlier default naming the other platform becomes the current one",
         [](AppSettings& s) { s.defaultCommandBarPrompt = AppSettings::legacyDefaultCommandBarPromptText(); }, {},
         [](const AppSettings& s) { EXPECT_EQ(s.defaultCommandBarPrompt, AppSettings::defaultCommandBarPromptText()); }},
        {"an edited prompt mentioning the other platform is the user's",
         [](AppSettings& s) { s.defaultCommandBarPrompt = QStringLiteral("I use macOS at work."); }, {},
         [](const AppSettings& s) { EXPECT_EQ(s.defaultCommandBarPrompt, QStringLiteral("I use macOS at work.")); }},
        {"placeholder rewritten everywhere, exact case only",
         [&](AppSettings& s) { s.defaultCommandBarPrompt = twice; }, {},
         [&](const AppSettings& s) { EXPECT_EQ(s.defaultCommandBarPrompt, migrated); }},
        {"empty speech choices get defaults",
         [](AppSettings& s) {
             // Empty text is repaired in the store itself, unlike the unrecognised text of the
             // next case.
             s.selectedSTTModelRawValue.clear();
             s.selectedWhisperVariantRawValue.clear();
         },
         {},
         [](const AppSettings& s) {
             EXPECT_EQ(s.selectedSTTModelRawValue, QStringLiteral("parakeet_tdt_v3"));
             EXPECT_EQ(s.selectedWhisperVariantRawValue, QStringLiteral("tiny"));
         }},
        {"unrecognised speech choices stay stored",
         [](AppSettings& s) {
             s.selectedSTTModelRawValue = QStringLiteral("Whisper");
             s.selectedWhisperVariantRawValue = QStringLiteral("huge");
         },
         {},
         [](const AppSettings& s) {
             EXPECT_EQ(s.selectedSTTModelRawValue, QStringLiteral("Whisper"));
             // The stored text is kept while the typed accessors fall back to a default, so the
             // fallback never overwrites what was stored.
             EXPECT_EQ(s.selectedSTTModel(), SpeechToTextModel::parakeetTdtV3);
             EXPECT_EQ(s.selectedWhisperVariant(), WhisperModelVariant::tiny);
         }},
        {"a microphone that is gone becomes the default input",
         [](AppSettings& s) { s.selectedSTTMicrophoneID = QStringLiteral("usb-mic"); }, microphones({"builtin"}),
         [](const AppSettings& s) { EXPECT_TRUE(s.selectedSTTMicrophoneID.isEmpty()); }},
        {"a microphone that is present stays",
         [](AppSettings& s) { s.selectedSTTMicrophoneID = QStringLiteral("usb-mic"); },
         microphones({"builtin", "usb-mic"}),
         [](const AppSettings& s) { EXPECT_EQ(s.selectedSTTMicrophoneID, QStringLiteral("usb-mic")); }},
        {"with no input device at all the choice becomes the default input",
         [](AppSettings& s) { s.selectedSTTMicrophoneID = QStringLiteral("usb-mic"); }, microphones({}),
         [](const AppSettings& s) { EXPECT_TRUE(s.selectedSTTMicrophoneID.isEmpty()); }},
        {"other fields are left alone",
         [](AppSettings& s) {
             // The same placeholder that is rewritten in the command bar prompt stays here: the
             // migration is limited to that one settings field.
             s.globalSystemPrompt = QStringLiteral("{{appName}} global");
             s.browserJSEnabled = false;
             s.sttModelDownloaded = true;
         },
         {},
         [](const AppSettings& s) {
             EXPECT_EQ(s.globalSystemPrompt, QStringLiteral("{{appName}} global"));
             EXPECT_FALSE(s.browserJSEnabled);
             EXPECT_TRUE(s.sttModelDownloaded);
         }},
    };
    for (const auto& c : cases) {
        // Removes the record of the case before, so that each case has exactly one. The loop walks
        // a list that was already fetched, so deleting meanwhile does not disturb it.
        for (const AppSettings& old : store->fetchAllSettings())
            ASSERT_TRUE(store->deleteSettings(old.id));
        AppSettings s = AppSettings::makeDefault();
        c.stored(s);
        ASSERT_TRUE(store->save(s));
        const StartupRepairResult result = StartupRepair::run(*store, c.microphones);
        // A record was there to be found, so a repair must change it and not seed another.
        EXPECT_FALSE(result.settingsCreated) << c.name;
        EXPECT_FALSE(result.error) << c.name;
        reopen();
        // Has to be an ASSERT: the check below dereferences the fetched record.
        ASSERT_EQ(store->fetchAllSettings().size(), 1) << c.name;
        // The expectations inside the check functions do not name their case, so the trace adds it
        // to their failures.
        SCOPED_TRACE(c.name);
        c.check(*store->fetchSettings());
        // A repair whose result needed repairing again would write to the store at every start.
        EXPECT_TRUE(StartupRepair::run(*store, c.microphones).repairedFields.isEmpty()) << "settles after one run";
    }
}

TEST_F(StoreTest, CommandPromptsAreMigrated)
{
    // Not const, unlike the other two, because it is turned into the expected record at the end.
    Command old(QStringLiteral("Old"), QStringLiteral("In {{appName}}: {{appName}}"), OutputMode::showInChat);
    const Command current(QStringLiteral("Current"), QStringLiteral("In {{appContext}}"), OutputMode::showInChat);
    const Command otherCase(QStringLiteral("Case"), QStringLiteral("{{AppName}}"), OutputMode::showInChat);
    for (const Command& c : {old, current, otherCase})
        ASSERT_TRUE(store->save(c));
    const StartupRepairResult result = StartupRepair::run(*store, microphones({}));
    // Only one of the three counts: the second already uses the new placeholder, and the third
    // spells the old one in another case.
    EXPECT_EQ(result.commandsMigrated, 1);
    reopen();
    EXPECT_EQ(store->fetchCommand(old.id)->prompt, QStringLiteral("In {{appContext}}: {{appContext}}"));
    EXPECT_TRUE(store->fetchCommand(current.id)->hasSameFields(current));
    EXPECT_TRUE(store->fetchCommand(otherCase.id)->hasSameFields(otherCase));
    // Applying the expected change to the local copy lets hasSameFields() reveal a change to
    // another field it compares.
    old.prompt = QStringLiteral("In {{appContext}}: {{appContext}}");
    EXPECT_TRUE(store->fetchCommand(old.id)->hasSameFields(old)) << "only the prompt changes";
}

TEST_F(StoreTest, ASettingsFetchThatFailsCreatesNoSecondRecord)
{
    AppSettings s = AppSettings::makeDefault();
    ASSERT_TRUE(store->save(s));
    // Closes the store first, so the table is altered with no connection of the store's open.
    store.reset();
    // Make the settings table unreadable for this build, as a damaged or
    // foreign store would be.
    sqlite3* db = nullptr;
    sqlite3_open(path().toUtf8().constData(), &db);
    // With a column renamed, the record is still there but the store's query for it fails. This is
    // the case that must not be mistaken for an empty table.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE AppSettings RENAME COLUMN browserJSEnabled TO somethingElse", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    reopen();

    const StartupRepairResult result = StartupRepair::run(*store, microphones({}));
    // The failure is reported and no record is made: seeding here would leave two records once the
    // table could be read again.
    EXPECT_TRUE(result.error);
    EXPECT_FALSE(result.settingsCreated);
    EXPECT_EQ(result.settings.selectedSTTModelRawValue, QStringLiteral("parakeet_tdt_v3")) << "runs on defaults";

    store.reset();
    sqlite3_open(path().toUtf8().constData(), &db);
    sqlite3_stmt* st = nullptr;
    // Counts with plain SQL, since the store's own fetch cannot read this table.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM AppSettings", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    // The statement goes first, because sqlite3_close() refuses to close a connection that still
    // has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
}
