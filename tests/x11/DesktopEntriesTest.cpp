/*
 * Checks how desktop entry text is parsed, how a file's path becomes an id, and how an index over
 * several folders answers lookups. The parsing cases run on text in memory. The index cases write
 * real files into two temporary folders and pass them to DesktopEntryIndex with the user folder
 * first, since that order decides which file wins. Lookups go by id or by a window's instance and
 * class names, and an empty optional means that nothing was found.
 */
#include "platform/x11/DesktopEntries.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// One input text and the result expected from it. When isEntry is false the two expected strings
// are not compared, because the test returns before reaching them.
struct ParseCase {
    const char* name;
    const char* text;
    bool isEntry;
    const char* expectedName;
    const char* expectedWMClass;
};

class DesktopEntryParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DesktopEntryParse, ReadsTheMainGroup)
{
    const ParseCase& c = GetParam();
    // The more specific locale comes first. In localised_exact both Name[de_DE] and Name[de] are
    // present and "Dateien" must win over "D"; in localised_language only Name[de] exists, so the
    // second locale supplies the name.
    const auto entry = DesktopEntries::parse(QByteArray(c.text), {QStringLiteral("de_DE"), QStringLiteral("de")});
    // A fatal assertion, so a wrong result ends the case here and the empty optional is not
    // dereferenced below.
    ASSERT_EQ(entry.has_value(), c.isEntry);
    if (!entry)
        return;
    EXPECT_EQ(entry->name, QString::fromUtf8(c.expectedName));
    // An entry without StartupWMClass passes with "" as the expected value, since Qt compares a
    // null and an empty QString as equal.
    EXPECT_EQ(entry->startupWMClass, QString::fromUtf8(c.expectedWMClass));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DesktopEntryParse,
    ::testing::Values(
        ParseCase{"plain", "[Desktop Entry]\nType=Application\nName=Text Editor\nStartupWMClass=Gedit\n", true,
                  "Text Editor", "Gedit"},
        ParseCase{"localised_exact", "[Desktop Entry]\nType=Application\nName=Files\nName[de_DE]=Dateien\nName[de]=D\n",
                  true, "Dateien", ""},
        ParseCase{"localised_language", "[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n", true,
                  "Dateien", ""},
        ParseCase{"other_locale_only", "[Desktop Entry]\nType=Application\nName=Files\nName[fr]=Fichiers\n", true,
                  "Files", ""},
        ParseCase{"escapes_and_comments",
                  "# comment\n[Desktop Entry]\n# more\nType=Application\nName=A\\sB\\\\C\n", true, "A B\\C", ""},
        // A later group (an action) must not override the entry's name.
        ParseCase{"action_group", "[Desktop Entry]\nType=Application\nName=Browser\n[Desktop Action new]\nName=New Window\n",
                  true, "Browser", ""},
        ParseCase{"link_type", "[Desktop Entry]\nType=Link\nName=Site\nURL=http://x\n", false, "", ""},
        ParseCase{"hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n", false, "", ""},
        ParseCase{"no_name", "[Desktop Entry]\nType=Application\nExec=x\n", false, "", ""},
        ParseCase{"no_group", "Type=Application\nName=Loose\n", false, "", ""},
        ParseCase{"empty", "", false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The id is the path below the given folder, with the .desktop suffix removed and each slash
// turned into a dash: kde4/kate.desktop becomes kde4-kate.
TEST(DesktopEntryId, IsThePathBelowApplicationsWithDashes)
{
    EXPECT_EQ(DesktopEntries::idForPath(QStringLiteral("/usr/share/applications"),
                                        QStringLiteral("/usr/share/applications/firefox-esr.desktop")),
              QStringLiteral("firefox-esr"));
    EXPECT_EQ(DesktopEntries::idForPath(QStringLiteral("/usr/share/applications"),
                                        QStringLiteral("/usr/share/applications/kde4/kate.desktop")),
              QStringLiteral("kde4-kate"));
}

// Googletest builds a new fixture for each test, so every test starts with two empty folders,
// which are deleted with the fixture.
class DesktopEntryIndexTest : public ::testing::Test {
protected:
    // The relative path may name subfolders, which are created first. The file is closed when this
    // function returns, so its whole text is on disk before an index looks at it. A failed
    // assertion here leaves only this helper, not the test that called it.
    void write(const QTemporaryDir& dir, const QString& relative, const QByteArray& text)
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // The smallest text that parses as an entry. A null wmClass leaves the StartupWMClass line out
    // altogether.
    static QByteArray app(const char* name, const char* wmClass = nullptr)
    {
        QByteArray text = "[Desktop Entry]\nType=Application\nName=" + QByteArray(name) + "\n";
        if (wmClass)
            text += "StartupWMClass=" + QByteArray(wmClass) + "\n";
        return text;
    }
    QTemporaryDir user, system;
};

TEST_F(DesktopEntryIndexTest, MatchesWindowClassesInOrderOfTrust)
{
    write(system, QStringLiteral("gedit.desktop"), app("Gedit by id"));
    write(system, QStringLiteral("org.gnome.TextEditor.desktop"), app("Text Editor"));
    write(system, QStringLiteral("editor.desktop"), app("Editor by WM class", "Gedit"));
    write(system, QStringLiteral("kde4/kate.desktop"), app("Kate"));
    // The user folder stays empty in this test, so all matches come from the system folder.
    DesktopEntryIndex index({user.path(), system.path()});

    struct Case {
        const char* instance;
        const char* wmClass;
        const char* id;
    };
    // The first row has two candidates: gedit.desktop fits by its id and editor.desktop by its
    // StartupWMClass, and the second must win. The last row makes sure that empty window names
    // don't match the entries that have no StartupWMClass.
    const Case cases[] = {
        {"gedit", "Gedit", "editor"},                        // StartupWMClass beats an id match
        {"gnome-text-editor", "org.gnome.TextEditor", "org.gnome.TextEditor"},
        {"texteditor", "TextEditor", "org.gnome.TextEditor"}, // last part of a reverse-DNS id
        {"kate", "KDE4-KATE", "kde4-kate"},                   // id ignoring case
        {"unknown", "Unknown", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        const auto entry = index.forWMClass(QString::fromUtf8(c.instance), QString::fromUtf8(c.wmClass));
        // A null id marks a window for which no entry may be returned.
        if (!c.id) {
            EXPECT_FALSE(entry.has_value()) << c.wmClass;
            continue;
        }
        ASSERT_TRUE(entry.has_value()) << c.wmClass;
        EXPECT_EQ(entry->id, QString::fromUtf8(c.id)) << c.wmClass;
    }
}

TEST_F(DesktopEntryIndexTest, UserFolderShadowsSystemFolderEvenWhenHidden)
{
    write(system, QStringLiteral("a.desktop"), app("System A"));
    write(system, QStringLiteral("b.desktop"), app("System B"));
    write(user, QStringLiteral("a.desktop"), app("User A"));
    // Parsing rejects a hidden entry, yet the file must still claim the id "b". Otherwise the
    // lookup would fall through to "System B" and bring back an application the user has hidden.
    write(user, QStringLiteral("b.desktop"), "[Desktop Entry]\nType=Application\nName=B\nHidden=true\n");
    DesktopEntryIndex index({user.path(), system.path()});
    ASSERT_TRUE(index.byId(QStringLiteral("a")).has_value());
    EXPECT_EQ(index.byId(QStringLiteral("a"))->name, QStringLiteral("User A"));
    EXPECT_FALSE(index.byId(QStringLiteral("b")).has_value());
}

TEST_F(DesktopEntryIndexTest, IndexesEveryDesktopFileWholeAndNothingElse)
{
    // A Name far into a long file is still read; files that only look like
    // desktop entries are not indexed.
    QByteArray padded = "[Desktop Entry]\nType=Application\n";
    // Puts at least 307200 bytes before the Name line. A reader that stopped earlier would see an
    // entry without a name, which parse() rejects, and the lookup of "long" would fail.
    while (padded.size() < 300 * 1024)
        padded += "Comment[xx]=a line that only makes the file long\n";
    padded += "Name=Far Down\n";
    write(system, QStringLiteral("long.desktop"), padded);
    write(system, QStringLiteral("tools/nested.desktop"), app("Nested"));
    write(system, QStringLiteral("notes.txt"), app("Notes"));
    write(system, QStringLiteral("old.desktop.bak"), app("Old"));
    // This file name is the suffix's word alone, without a dot, so it must not count as having the
    // suffix.
    write(system, QStringLiteral("desktop"), app("Bare"));
    DesktopEntryIndex index({user.path(), system.path()});

    struct Case {
        const char* id;
        const char* name; // null: not indexed
    };
    // The rejected files are looked up both by full name and by the name with its endings cut off,
    // so that an id formed either way would be noticed.
    const Case cases[] = {
        {"long", "Far Down"},
        {"tools-nested", "Nested"},
        {"notes.txt", nullptr},
        {"notes", nullptr},
        {"old.desktop.bak", nullptr},
        {"old", nullptr},
        {"desktop", nullptr},
    };
    for (const Case& c : cases) {
        const auto entry = index.byId(QString::fromUtf8(c.id));
        if (!c.name) {
            EXPECT_FALSE(entry.has_value()) << c.id;
            continue;
        }
        ASSERT_TRUE(entry.has_value()) << c.id;
        EXPECT_EQ(entry->name, QString::fromUtf8(c.name)) << c.id;
    }
}

TEST_F(DesktopEntryIndexTest, SeesFilesAddedLaterAndFoldersCreatedLater)
{
    const QString laterDir = user.filePath(QStringLiteral("applications"));
    DesktopEntryIndex index({laterDir, system.path()});
    // This lookup happens while the folder doesn't exist yet. The miss must not be remembered,
    // because the same index object has to find the file once write() has created the folder.
    EXPECT_FALSE(index.byId(QStringLiteral("late")).has_value());

    write(user, QStringLiteral("applications/late.desktop"), app("Late"));
    ASSERT_TRUE(index.byId(QStringLiteral("late")).has_value());

    // A second file in the now existing folder (a moment later, so that the
    // folder's modification time differs).
    QThread::msleep(20);
    write(user, QStringLiteral("applications/later.desktop"), app("Later"));
    EXPECT_TRUE(index.byId(QStringLiteral("later")).has_value());
}

} // namespace
