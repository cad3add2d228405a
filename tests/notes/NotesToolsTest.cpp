// The notes tools over a real folder of Markdown files.
#include "Features/SystemTools/NotesToolTexts.h"
#include "Features/SystemTools/SafeFileName.h"

#include "support/ResponsivenessProbe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

namespace {

// Compared as std::string, a mismatch is printed by GoogleTest as readable text.
std::string text(const QString& s)
{
    return s.toStdString();
}

class NotesToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The expected dates below are written the US English way, so the result must not depend
        // on the locale of the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // SetUp leaves this folder uncreated: one test starts with no folder at all, and another puts
    // a plain file in its place.
    QString folder() const { return root.path() + QStringLiteral("/Notes"); }

    // A note file with a given modification time.
    void writeNote(const QString& name, const QByteArray& body, const QDateTime& modified)
    {
        QDir().mkpath(folder());
        QFile file(folder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        // Bytes still in the buffer would be written after the time is set and move it to now, so
        // they go out first. setFileTime also needs the file open.
        file.flush();
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    QByteArray bytesOf(const QString& name) const
    {
        QFile file(folder() + QLatin1Char('/') + name);
        // The marker tells a file that can't be opened from an empty one, which matters where a
        // test expects no bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Must stay above the store, whose initializer calls folder() and so reads this path; members
    // are initialized in the order they are declared.
    QTemporaryDir root;
    NotesStore store{folder()};
};

TEST_F(NotesToolsTest, NotesAreCreatedListedSearchedReadAndAppended)
{
    // The folder doesn't exist yet, and that reads as having no notes, not as an error.
    EXPECT_EQ(text(NotesToolTexts::list(store, std::nullopt)), "No notes found.");
    EXPECT_EQ(text(NotesToolTexts::create(store, QStringLiteral("Shopping"), QStringLiteral("- eggs"))),
              "Created note: Shopping");
    // The stored text gets a closing line break that the caller didn't pass; reading the note back
    // trims it again.
    EXPECT_EQ(bytesOf(QStringLiteral("Shopping.md")), "- eggs\n");

    const QString listed = NotesToolTexts::list(store, std::nullopt);
    EXPECT_TRUE(listed.startsWith(QStringLiteral("Shopping (modified: "))) << text(listed);
    EXPECT_TRUE(listed.endsWith(QLatin1Char(')')));

    EXPECT_EQ(text(NotesToolTexts::search(store, QStringLiteral("shop"))), "Shopping");
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("shopping"))), "- eggs");
    EXPECT_EQ(text(NotesToolTexts::append(store, QStringLiteral("Shopping"), QStringLiteral("- milk"))),
              "Appended text to note: Shopping");
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("Shopping"))), "- eggs\n- milk");
}

TEST_F(NotesToolsTest, ListIsNewestFirstWithTheModificationDate)
{
    // Written out of date order, so the listing can't come out right by order of creation. The
    // hidden file and the .txt file carry the latest date and would head the list if they were
    // counted.
    writeNote(QStringLiteral("Old.md"), "x", QDateTime(QDate(2031, 3, 1), QTime(8, 5), Qt::LocalTime));
    writeNote(QStringLiteral("New.md"), "x", QDateTime(QDate(2031, 3, 4), QTime(17, 40), Qt::LocalTime));
    writeNote(QStringLiteral("Middle.md"), "x", QDateTime(QDate(2031, 3, 2), QTime(12, 0), Qt::LocalTime));
    writeNote(QStringLiteral(".hidden.md"), "x", QDateTime(QDate(2031, 3, 5), QTime(12, 0), Qt::LocalTime));
    writeNote(QStringLiteral("todo.txt"), "x", QDateTime(QDate(2031, 3, 5), QTime(12, 0), Qt::LocalTime));

    EXPECT_EQ(text(NotesToolTexts::list(store, std::nullopt)),
              "New (modified: Tuesday, March 4, 2031 at 5:40 PM)\n"
              "Middle (modified: Sunday, March 2, 2031 at 12:00 PM)\n"
                    "Old (modified: Saturday, March 1, 2031 at 8:05 AM)");
    EXPECT_EQ(text(NotesToolTexts::list(store, 1)), "New (modified: Tuesday, March 4, 2031 at 5:40 PM)");
    // A limit of zero or less gives the same reply as an empty folder, though three notes are
    // there.
    EXPECT_EQ(text(NotesToolTexts::list(store, 0)), "No notes found.");
    EXPECT_EQ(text(NotesToolTexts::list(store, -3)), "No notes found.");
    // The capital D matches the small d in Middle and Old but nothing in New, and the matches keep
    // the newest-first order.
    EXPECT_EQ(text(NotesToolTexts::search(store, QStringLiteral("D"))), "Middle\nOld");
}

TEST_F(NotesToolsTest, SearchComparesNamesWithoutCaseAndRepeatsTheKeywordWhenNothingMatches)
{
    writeNote(QStringLiteral("Recipe: Pancakes.md"), "flour", QDateTime::currentDateTime());
    // Holds the word only in its body, so it would turn up in the next search if contents were
    // compared. Being a minute older fixes its place after the other note.
    writeNote(QStringLiteral("Travel \"2031\".md"), "pancakes in Paris", QDateTime::currentDateTime().addSecs(-60));
    EXPECT_EQ(text(NotesToolTexts::search(store, QStringLiteral("PANCAKE"))), "Recipe: Pancakes"); // names only
    EXPECT_EQ(text(NotesToolTexts::search(store, QStringLiteral("\"2031\""))), "Travel \"2031\"");
    // The keyword comes back as typed, with its quotes neither escaped nor doubled.
    EXPECT_EQ(text(NotesToolTexts::search(store, QStringLiteral("say \"cheese\""))), "No notes matching: say \"cheese\"");
    // With no keyword at all, the search returns every note instead of reporting no match.
    EXPECT_EQ(text(NotesToolTexts::search(store, std::nullopt)), "Recipe: Pancakes\nTravel \"2031\"");
}

TEST_F(NotesToolsTest, ReadAndAppendNeedAWholeNameAndSayWhenThereIsNone)
{
    writeNote(QStringLiteral("Ideas.md"), "  one  \n\n", QDateTime::currentDateTime());
    // Differs from the other note only in case and is a minute newer, so a plain newest-first pick
    // would return "two" for "Ideas" as well. Needs a file system that tells case apart.
    writeNote(QStringLiteral("ideas.md"), "two", QDateTime::currentDateTime().addSecs(60));
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("Ideas"))), "one"); // exact case wins, trimmed
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("IDEAS"))), "two"); // else the newest
    // Part of a name is enough for a search but not for reading, where a near miss could open the
    // wrong note.
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("Idea"))), "No note found with title: Idea");
    EXPECT_EQ(text(NotesToolTexts::read(store, std::nullopt)), "No note found with title:");
    EXPECT_EQ(text(NotesToolTexts::append(store, QStringLiteral("Nope"), QStringLiteral("x"))),
              "No note found with title: Nope");
    // Appending to an unknown title must not create the note as a side effect.
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/Nope.md")));
}

// A file name is one line of a result whatever it holds: a note named with a
// line break can't pass for two notes, nor forge a line of its own.
TEST_F(NotesToolsTest, ALineBreakInAFileNameStaysInItsOwnLine)
{
    const QDateTime when(QDate(2031, 3, 4), QTime(17, 40), Qt::LocalTime);
    // Shown raw, the part after the break would look like a second entry, complete with a date of
    // its own.
    writeNote(QStringLiteral("Shopping\nPasswords (modified: Monday, March 3, 2031 at 9:00 AM).md"), "eggs", when);
    // U+202E makes the text after it display from right to left, which can disguise how a name
    // ends. One minute earlier than the other note, it is listed second, at 5:39 PM.
    writeNote(QStringLiteral("Plan\u202Etxt.exe.md"), "steps", when.addSecs(-60));

    // The doubled backslash stands for two visible characters, a backslash and an n, in place of
    // the line break.
    const QString forged = QStringLiteral("Shopping\\nPasswords (modified: Monday, March 3, 2031 at 9:00 AM)");
    EXPECT_EQ(NotesToolTexts::list(store, std::nullopt),
              forged + QStringLiteral(" (modified: Tuesday, March 4, 2031 at 5:40 PM)\n")
                  + QStringLiteral("Plan\\u{202E}txt.exe (modified: Tuesday, March 4, 2031 at 5:39 PM)"));
    EXPECT_EQ(NotesToolTexts::search(store, QStringLiteral("pass")), forged);
    // The name as shown finds the note again.
    EXPECT_EQ(text(NotesToolTexts::read(store, forged)), "eggs");
    // The escaped form is matched without regard to case too, in the hex digits as in the letters,
    // and the reply repeats what the caller typed.
    EXPECT_EQ(NotesToolTexts::append(store, QStringLiteral("plan\\u{202e}txt.exe"), QStringLiteral("more")),
              QStringLiteral("Appended text to note: plan\\u{202e}txt.exe"));
    // The text reached the file whose name holds the real character, not a new file named after
    // the escape.
    EXPECT_EQ(bytesOf(QStringLiteral("Plan\u202Etxt.exe.md")), "steps\nmore\n");
    EXPECT_EQ(NotesToolTexts::create(store, QStringLiteral("Two\nLines"), QStringLiteral("x")).count(QLatin1Char('\n')), 0);
}

TEST_F(NotesToolsTest, AppendPutsTheTextOnANewLine)
{
    struct Case {
        QByteArray before;
        QString text;
        QByteArray after;
    };
    // A line break is put in between only when the old text lacks one: "Hello" gets it, "Hello\n"
    // gets no second, and an empty note no blank first line. The last row shows that a text
    // already ending in a break is not given another.
    const Case cases[] = {
        {"Hello", QStringLiteral("World"), "Hello\nWorld\n"},
        {"Hello\n", QStringLiteral("World"), "Hello\nWorld\n"},
        {"", QStringLiteral("World"), "World\n"},
        {"a\n", QStringLiteral("back\\slash \"q\"\n"), "a\nback\\slash \"q\"\n"},
    };
    for (const Case& c : cases) {
        // Opening for writing empties the file, so no case sees what the one before it appended.
        writeNote(QStringLiteral("Log.md"), c.before, QDateTime::currentDateTime());
        NotesToolTexts::append(store, QStringLiteral("Log"), c.text);
        EXPECT_EQ(bytesOf(QStringLiteral("Log.md")), c.after) << c.before.constData();
    }
}

TEST_F(NotesToolsTest, ANewNoteNeverOverwritesAndNeverLeavesTheFolder)
{
    writeNote(QStringLiteral("Plan.md"), "keep me", QDateTime::currentDateTime());
    // Plan.md is taken, so the number 2 is added; the later "Plan" finds both names taken and gets
    // 3.
    EXPECT_EQ(text(NotesToolTexts::create(store, QStringLiteral("Plan"), QStringLiteral("second"))),
              "Created note: Plan (2)");
    EXPECT_EQ(text(NotesToolTexts::create(store, QStringLiteral("plan"), QStringLiteral("third"))),
              "Created note: plan"); // a distinct file name
    EXPECT_EQ(text(NotesToolTexts::create(store, QStringLiteral("Plan"), QStringLiteral("fourth"))),
              "Created note: Plan (3)");
    EXPECT_EQ(bytesOf(QStringLiteral("Plan.md")), "keep me");
    EXPECT_EQ(bytesOf(QStringLiteral("Plan (2).md")), "second\n");

    // The slashes become dashes, "..-..-.bashrc", and dropping the leading dots leaves
    // "-..-.bashrc", which is neither a path nor a hidden file.
    EXPECT_EQ(text(NotesToolTexts::create(store, QStringLiteral("../../.bashrc"), QStringLiteral("echo pwned"))),
              "Created note: -..-.bashrc");
    // Hidden entries are listed as well, since a stray dot file beside the notes folder would
    // otherwise go unnoticed.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Notes")});
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("../../.bashrc"))), "echo pwned");
    EXPECT_EQ(text(NotesToolTexts::create(store, std::nullopt, std::nullopt)), "Created note: Untitled");
    // With no body the file stays at zero bytes; the closing line break is added only to text.
    EXPECT_EQ(bytesOf(QStringLiteral("Untitled.md")), "");
}

TEST(SafeFileNameTest, TitlesBecomeOneSafeComponent)
{
    const QString suffix = QStringLiteral(".md");
    struct Case {
        QString title;
        QString name;
    };
    // A lone "." or ".." has nothing left once leading dots are dropped, so the fallback name is
    // used, while "/" becomes a dash and counts as a name. Control characters and runs of white
    // space inside a title shrink to one space, and at the ends they vanish.
    const Case cases[] = {
        {QStringLiteral("Meeting notes"), QStringLiteral("Meeting notes")},
        {QStringLiteral("a/b/c"), QStringLiteral("a-b-c")},
        {QStringLiteral("."), QStringLiteral("Untitled")},
        {QStringLiteral(".."), QStringLiteral("Untitled")},
        {QStringLiteral("...hidden"), QStringLiteral("hidden")},
        {QStringLiteral("/"), QStringLiteral("-")},
        {QStringLiteral("  tabs\tand\nlines\r "), QStringLiteral("tabs and lines")},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("byte"), QStringLiteral("nul byte")},
        {QStringLiteral("\x1b[31mred"), QStringLiteral("[31mred")},
        {QString(), QStringLiteral("Untitled")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safeFileNameComponent(c.title, suffix, QStringLiteral("Untitled")), c.name) << text(c.title);
}

TEST(SafeFileNameTest, LongTitlesAreCutBetweenCharactersToFitTheFileNameLimit)
{
    // "é" is two bytes; a family emoji is one grapheme of 25 bytes.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    // In UTF-8 these are 600, 500 and 400 bytes, all too long. The suffix takes 12 of the 255
    // bytes and leaves 243: room for 121 of the two-byte letters, or for nine families at 225
    // bytes.
    for (const QString& title : {QString(300, QChar(0xE9)), family.repeated(20), QStringLiteral("a").repeated(400)}) {
        const QString name = safeFileNameComponent(title, QStringLiteral(" (999999).md"), QStringLiteral("Untitled"));
        const qsizetype bytes = name.toUtf8().size() + QByteArray(" (999999).md").size();
        EXPECT_LE(bytes, 255);
        // A cut at a grapheme may waste up to 24 bytes when the next family doesn't fit. Nine
        // families and the suffix make 237, still above 230.
        EXPECT_GT(bytes, 255 - 25);
        EXPECT_TRUE(title.startsWith(name));
        // Sizes here are in UTF-16 units, 11 to a family, so a remainder means that the cut fell
        // inside one.
        if (title.startsWith(family)) {
            EXPECT_EQ(name.size() % family.size(), 0) << "a grapheme was split";
        }
    }
}

// A note is read only up to the file tools' limit: a note far larger comes
// back cut there, saying so, and reading it takes memory for the cut text
// only.
TEST_F(NotesToolsTest, AHugeNoteIsReadUpToTheLimitAndSaysItWasCut)
{
    constexpr qint64 mib = 1024 * 1024;
    constexpr qint64 size = 60 * mib;
    {
        // Lines of text with a two-byte character, so the cut may fall inside one.
        const QByteArray line = "Grüße from a very long note\n";
        // One line more than needed, then cut to exactly 60 MiB, because the notice checked below
        // states the size in bytes.
        QByteArray body = line.repeated(int(size / line.size()) + 1);
        body.truncate(size);
        writeNote(QStringLiteral("Huge.md"), body, QDateTime::currentDateTime());
    }
    // Comes after the block above has freed its 60 MiB body; otherwise the earlier peak would be
    // counted as the reader's.
    resetPeakMemory();
    const qint64 before = residentMemory();
    const QString read = NotesToolTexts::read(store, QStringLiteral("Huge"));
    const qint64 growth = peakMemory() - before;
    // Reading the whole note would break this bound: 60 MiB of bytes plus about 112 MiB once
    // decoded to UTF-16.
    EXPECT_LT(growth, 100 * mib) << "peak memory grew by " << growth / mib << " MiB";

    const QString note = QStringLiteral("\n…(note cut at 10 MiB; the whole note holds %1 bytes)").arg(size);
    // Has to stop the test on failure, since the next step takes the notice off by its length.
    ASSERT_TRUE(read.endsWith(note)) << text(read.right(200));
    const QString kept = read.chopped(note.size());
    EXPECT_TRUE(kept.startsWith(QStringLiteral("Grüße from a very long note\nGrüße")));
    EXPECT_LE(kept.toUtf8().size(), NotesStore::maxReadBytes);
    // Dropping an unfinished UTF-8 character costs at most three bytes, so the kept text is no
    // more than that below the limit.
    EXPECT_GT(kept.toUtf8().size(), NotesStore::maxReadBytes - 4);
    EXPECT_FALSE(kept.contains(QChar::ReplacementCharacter)) << "cut between characters";

    // A note at the limit is whole.
    writeNote(QStringLiteral("Full.md"), QByteArray(NotesStore::maxReadBytes, 'x'), QDateTime::currentDateTime());
    // Each x is one byte and one UTF-16 unit, so the sizes compare directly, and a notice added at
    // the exact limit would make the text longer.
    EXPECT_EQ(NotesToolTexts::read(store, QStringLiteral("Full")).size(), NotesStore::maxReadBytes);
}

// A note may be a link to another note (and the folder a link to where the
// notes are kept), but a link out of the folder is neither read nor written
// through.
TEST_F(NotesToolsTest, NotesThatLinkOutOfTheFolderAreRefused)
{
    const QString outside = root.filePath(QStringLiteral("secret.txt"));
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("outside text\n");
    }
    writeNote(QStringLiteral("Real.md"), "real text\n", QDateTime::currentDateTime());
    // Two links lead out, one by an absolute path and one by a relative path that is resolved from
    // the link's own folder. The third stays inside and must keep working.
    ASSERT_TRUE(QFile::link(outside, folder() + QStringLiteral("/Leak.md")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../secret.txt"), folder() + QStringLiteral("/Relative.md")));
    ASSERT_TRUE(QFile::link(QStringLiteral("Real.md"), folder() + QStringLiteral("/Alias.md")));

    for (const char* name : {"Leak", "Relative"}) {
        SCOPED_TRACE(name);
        const std::string refused = "The note " + std::string(name)
                                    + " is a link to a file outside the notes folder; it is not opened.";
        // Caught by hand instead of with EXPECT_THROW so that the wording can be compared; the
        // line after the call is reached only if nothing was thrown.
        try {
            NotesToolTexts::read(store, QString::fromLatin1(name));
            ADD_FAILURE() << "read through the link";
        } catch (const NotesStore::Error& error) {
            EXPECT_EQ(text(error.description()), refused);
        }
        try {
            NotesToolTexts::append(store, QString::fromLatin1(name), QStringLiteral("appended"));
            ADD_FAILURE() << "appended through the link";
        } catch (const NotesStore::Error& error) {
            EXPECT_EQ(text(error.description()), refused);
        }
    }
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Shows that the refused appends wrote nothing before they failed.
    EXPECT_EQ(file.readAll(), QByteArray("outside text\n"));

    // The text goes through the link into Real.md, whose own line comes first when the alias is
    // read.
    EXPECT_EQ(text(NotesToolTexts::append(store, QStringLiteral("Alias"), QStringLiteral("more"))),
              "Appended text to note: Alias");
    EXPECT_EQ(text(NotesToolTexts::read(store, QStringLiteral("Alias"))), "real text\nmore");

    // The folder itself kept elsewhere through a link.
    const QString kept = root.filePath(QStringLiteral("Synced"));
    ASSERT_TRUE(QDir().mkpath(kept));
    {
        QFile note(kept + QStringLiteral("/Kept.md"));
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("kept text\n");
    }
    const QString linkedFolder = root.filePath(QStringLiteral("LinkedNotes"));
    // Notes here really lie in Synced, so comparing their resolved paths with the folder's
    // unresolved one would refuse them all.
    ASSERT_TRUE(QFile::link(kept, linkedFolder));
    NotesStore linked(linkedFolder);
    EXPECT_EQ(text(NotesToolTexts::read(linked, QStringLiteral("Kept"))), "kept text");
}

TEST_F(NotesToolsTest, AFolderThatCannotBeWrittenIsAnError)
{
    // A plain file in the way stops the folder from being created even for root, whom permission
    // bits would not hold back.
    QFile blocker(folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    try {
        NotesToolTexts::create(store, QStringLiteral("x"), QStringLiteral("y"));
        ADD_FAILURE() << "no error";
    } catch (const NotesStore::Error& error) {
        // The error carries the full path, so the user can tell which folder is meant.
        EXPECT_EQ(text(error.description()), "Could not create the notes folder " + text(folder()));
    }
}

} // namespace
