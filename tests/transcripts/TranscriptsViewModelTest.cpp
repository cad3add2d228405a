// The transcripts window's view model over a real SQLite store: newest
// first, following the store, filter and search, one expanded row, copy
// and delete.
#include "Features/Transcripts/TranscriptsViewModel.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

// Each test gets its own directory, database and AppState, so nothing carries over between tests.
// The view model is not a member: tests create it themselves, after seeding or before, depending
// on whether they check the first load or the updates.
class TranscriptsViewModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps gtest from running the test body, so the tests can use
        // the store without checking it again.
        ASSERT_TRUE(dir.isValid());
        StoreError error;
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        appState.setModelContainer(store.get());
    }

    // Overwrites createdAt before saving, so the sort order comes from the test and not from the
    // clock. Returns the transcript because its id is needed to find the row later.
    Transcript seed(const QString& text, const QString& source, const QDateTime& createdAt, double duration = 3)
    {
        Transcript t(text, duration, source);
        t.createdAt = createdAt;
        EXPECT_TRUE(store->save(t));
        return t;
    }

    static QStringList shown(const TranscriptsViewModel& vm)
    {
        QStringList out;
        for (int row = 0; row < vm.rowCount(); ++row)
            out.append(vm.data(vm.index(row), TranscriptsViewModel::TextRole).toString());
        return out;
    }

    // The upper-case form without braces is the one TranscriptIdRole is compared with below, and
    // the one the tests pass to toggleExpanded, copy and deleteTranscript.
    static QString id(const Transcript& t) { return t.id.toString(QUuid::WithoutBraces).toUpper(); }

    // Finds the row by id, so a check does not depend on where sorting put it. A transcript that
    // is not listed gives an invalid QVariant, which reads as false or as an empty string.
    static QVariant role(const TranscriptsViewModel& vm, const Transcript& t, int role)
    {
        for (int row = 0; row < vm.rowCount(); ++row)
            if (vm.data(vm.index(row), TranscriptsViewModel::TranscriptIdRole).toString() == id(t))
                return vm.data(vm.index(row), role);
        return {};
    }

    // Members are destroyed in reverse order: AppState goes before the store whose raw pointer it
    // was given, and the store goes before the directory that holds its database file.
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    AppState appState;
    const QDateTime base = QDateTime(QDate(2026, 3, 28), QTime(12, 0), Qt::UTC);
};

TEST_F(TranscriptsViewModelTest, ListsNewestFirstAndFollowsTheStore)
{
    // Saved out of time order, so insertion order in either direction would not give the expected
    // list.
    seed(QStringLiteral("first"), Transcript::voicePasteSource(), base);
    seed(QStringLiteral("third"), Transcript::commandSource(), base.addSecs(120));
    seed(QStringLiteral("second"), Transcript::voicePasteSource(), base.addSecs(60));

    TranscriptsViewModel vm(&appState);
    EXPECT_EQ(shown(vm), (QStringList{"third", "second", "first"}));
    EXPECT_TRUE(vm.hasTranscripts());

    // Saved elsewhere (voice paste) while the window is open: on top at once.
    seed(QStringLiteral("newest"), Transcript::voicePasteSource(), base.addSecs(600));
    // No event loop runs between the save and this check, so the model has to update within the
    // save itself.
    EXPECT_EQ(shown(vm).value(0), QStringLiteral("newest"));

    // Under a filter and a search the list still follows the store.
    vm.setSourceFilter(TranscriptsLogic::SourceFilter::voicePaste);
    vm.setSearchText(QStringLiteral("E"));
    // The filter drops the command "third" and the search drops "first", which has no "e"; the
    // capital "E" also shows that case is ignored.
    EXPECT_EQ(shown(vm), (QStringList{"newest", "second"}));
    const Transcript late = seed(QStringLiteral("late entry"), Transcript::voicePasteSource(), base.addSecs(900));
    seed(QStringLiteral("late command"), Transcript::commandSource(), base.addSecs(901));
    EXPECT_EQ(shown(vm), (QStringList{"late entry", "newest", "second"}));
    // Goes straight to the store and not through the view model, so the row can only vanish by the
    // store's change reaching the list.
    store->deleteTranscript(late.id);
    EXPECT_EQ(shown(vm), (QStringList{"newest", "second"}));
}

TEST_F(TranscriptsViewModelTest, TellsNoTranscriptsFromNoResults)
{
    TranscriptsViewModel vm(&appState);
    EXPECT_FALSE(vm.hasTranscripts()) << "an empty store: the No Transcripts placeholder";
    vm.setSearchText(QStringLiteral("anything"));
    vm.setSourceFilterIndex(2);
    EXPECT_FALSE(vm.hasTranscripts()) << "whatever the search and filter";

    // Created after the search and filter are set, so it counts just what the save below causes.
    QSignalSpy counted(&vm, &TranscriptsViewModel::countChanged);
    seed(QStringLiteral("hello"), Transcript::voicePasteSource(), base);
    EXPECT_TRUE(vm.hasTranscripts());
    EXPECT_EQ(vm.count(), 0) << "transcripts exist, the filter keeps none: search-unavailable";
    // The visible count is 0 before and after the save, so countChanged must also be emitted when
    // only hasTranscripts changes.
    EXPECT_GE(counted.count(), 1) << "the view learns that the placeholder changes";

    vm.setSourceFilterIndex(7); // not a filter: ignored
    // Index 2, set above, stays in force; it is the third of the three labels checked next.
    EXPECT_EQ(vm.sourceFilter(), TranscriptsLogic::SourceFilter::command);
    EXPECT_EQ(TranscriptsViewModel::sourceFilterLabels(), (QStringList{"All", "Voice Paste", "Command"}));

    // Without a store the window is empty and nothing fails.
    AppState storeless;
    TranscriptsViewModel none(&storeless);
    EXPECT_FALSE(none.hasTranscripts());
    none.deleteTranscript(id(Transcript(QStringLiteral("x"), 1, Transcript::commandSource())));
}

TEST_F(TranscriptsViewModelTest, OneRowIsExpandedAtATime)
{
    // 121 and 120 characters lie on either side of the collapse limit, so only the first row has
    // more to show.
    const Transcript a = seed(QString(121, QLatin1Char('a')), Transcript::voicePasteSource(), base);
    const Transcript b = seed(QString(120, QLatin1Char('b')), Transcript::voicePasteSource(), base.addSecs(1));
    TranscriptsViewModel vm(&appState);

    EXPECT_TRUE(role(vm, a, TranscriptsViewModel::HasMoreRole).toBool());
    EXPECT_EQ(role(vm, a, TranscriptsViewModel::CollapsedTextRole).toString(), QString(120, QLatin1Char('a')));
    EXPECT_FALSE(role(vm, b, TranscriptsViewModel::HasMoreRole).toBool());

    QSignalSpy changed(&vm, &QAbstractItemModel::dataChanged);
    vm.toggleExpanded(id(a));
    EXPECT_TRUE(role(vm, a, TranscriptsViewModel::IsExpandedRole).toBool());
    vm.toggleExpanded(id(b));
    EXPECT_TRUE(role(vm, b, TranscriptsViewModel::IsExpandedRole).toBool());
    EXPECT_FALSE(role(vm, a, TranscriptsViewModel::IsExpandedRole).toBool()) << "expanding one collapses the other";
    // One change for the first row opening, then one for it closing and one for the second row
    // opening.
    EXPECT_GE(changed.count(), 3) << "both rows are redrawn";
    vm.toggleExpanded(id(b));
    EXPECT_FALSE(role(vm, b, TranscriptsViewModel::IsExpandedRole).toBool());
    EXPECT_TRUE(vm.expandedId().isEmpty());

    // An id that matches no transcript must leave the expansion state empty.
    vm.toggleExpanded(QStringLiteral("not an id"));
    EXPECT_TRUE(vm.expandedId().isEmpty());
}

TEST_F(TranscriptsViewModelTest, CopyReplacesTheWholeClipboardWithThePlainText)
{
    const Transcript t = seed(QStringLiteral("Remember the milk"), Transcript::voicePasteSource(), base);
    TranscriptsViewModel vm(&appState);

    // The clipboard takes ownership in setMimeData, so this must not be deleted here. HTML and a
    // private format are put in first to show that copying replaces them and does not just add
    // text beside them.
    auto* before = new QMimeData;
    before->setHtml(QStringLiteral("<b>rich</b>"));
    before->setData(QStringLiteral("application/x-kelm-test"), "payload");
    QGuiApplication::clipboard()->setMimeData(before);

    vm.copy(id(t));
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text(), QStringLiteral("Remember the milk"));
    EXPECT_FALSE(now->hasHtml());
    EXPECT_FALSE(now->hasFormat(QStringLiteral("application/x-kelm-test")));
}

TEST_F(TranscriptsViewModelTest, DeleteRemovesTheTranscriptFromTheStoreAndTheList)
{
    const Transcript keep = seed(QStringLiteral("keep"), Transcript::commandSource(), base);
    const Transcript drop = seed(QStringLiteral("drop"), Transcript::voicePasteSource(), base.addSecs(1));
    TranscriptsViewModel vm(&appState);
    // Expanding the row first makes the deletion hit the expanded transcript, so the expansion
    // state refers to a row that is about to go.
    vm.toggleExpanded(id(drop));

    vm.deleteTranscript(id(drop));
    EXPECT_EQ(shown(vm), QStringList{"keep"});
    // An ASSERT, because first() on an empty list is not allowed.
    ASSERT_EQ(store->fetchTranscripts().size(), 1);
    EXPECT_EQ(store->fetchTranscripts().first().id, keep.id);
}

TEST_F(TranscriptsViewModelTest, RowsShowLocalDateTimeDurationAndSource)
{
    // 00:30 UTC on 29 March 2026 is 01:30 in Paris before the clocks go
    // forward at 02:00 and 03:30 after one more hour; the date stays the 29th.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime beforeChange(QDate(2026, 3, 29), QTime(0, 30), Qt::UTC);
    const Transcript early = seed(QStringLiteral("early"), QStringLiteral("plugin_note"), beforeChange, 125.7);
    const Transcript late = seed(QStringLiteral("late"), Transcript::voicePasteSource(), beforeChange.addSecs(3600), 0.4);
    // 23:30 UTC on the 28th is already the 29th in Paris.
    const Transcript night = seed(QStringLiteral("night"), Transcript::commandSource(), QDateTime(QDate(2026, 3, 28), QTime(23, 30), Qt::UTC));

    TranscriptsViewModel vm(&appState);
    // Fixes the zone, so the expected texts do not depend on the machine's own. The offset is +1 h
    // for 00:30 UTC, giving 1:30, and +2 h for 01:30 UTC, giving 3:30.
    vm.setTimeZone(QTimeZone("Europe/Paris"));
    // The replacement is applied to the expected text, turning its narrow no-break space into an
    // ordinary one. The row must therefore hold an ordinary space before AM, as the next check
    // also says.
    EXPECT_EQ(role(vm, early, TranscriptsViewModel::TimeTextRole).toString(), QStringLiteral("1:30\u202FAM").replace(QChar(0x202F), QLatin1Char(' ')))
        << role(vm, early, TranscriptsViewModel::TimeTextRole).toString().toStdString();
    EXPECT_EQ(role(vm, late, TranscriptsViewModel::TimeTextRole).toString(), QStringLiteral("3:30 AM"));
    for (const Transcript& t : {early, late, night})
        EXPECT_EQ(role(vm, t, TranscriptsViewModel::DateTextRole).toString(), QStringLiteral("March 29, 2026")) << t.text.toStdString();

    EXPECT_EQ(role(vm, early, TranscriptsViewModel::DurationTextRole).toString(), QStringLiteral("2m 5s"));
    EXPECT_EQ(role(vm, late, TranscriptsViewModel::DurationTextRole).toString(), QStringLiteral("0s"));
    EXPECT_EQ(role(vm, early, TranscriptsViewModel::SourceTextRole).toString(), QStringLiteral("Plugin Note"));
    EXPECT_EQ(role(vm, late, TranscriptsViewModel::SourceTextRole).toString(), QStringLiteral("Voice Paste"));
    QLocale::setDefault(QLocale::c());
}

} // namespace
