// The notes tools as the model calls them: through the registry, over the
// Notes folder inside the user's Documents folder.
#include "Features/SystemTools/SystemToolManager.h"

#include "systemtools/SystemToolsTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

using systemtoolstest::callToolText;

namespace {

class NotesExecutorsTest : public ::testing::Test {
protected:
    // The environment variable and the user-dirs file are in place before the manager is made, so
    // the Documents folder it works with is the temporary one whenever it looks it up.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The user's folders, with Documents under another name.
        oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
        QDir().mkpath(dir.filePath(QStringLiteral("config")));
        QFile dirs(dir.filePath(QStringLiteral("config/user-dirs.dirs")));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        // A folder called Dokumente shows that the path is taken from this setting, not put
        // together from the word Documents.
        dirs.write("XDG_DOCUMENTS_DIR=\"" + dir.filePath(QStringLiteral("Dokumente")).toUtf8() + "\"\n");
        dirs.close();
        manager = std::make_unique<SystemToolManager>(
            SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), {}});
    }
    // A variable that was unset comes back empty, which the XDG base directory rules treat the
    // same as unset.
    void TearDown() override { qputenv("XDG_CONFIG_HOME", oldConfig); }

    std::string call(const QString& name, const QJsonObject& input = {})
    {
        const llm::Tool tool = manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
        return callToolText(tool, input).toStdString();
    }

    // Declared before the manager, so it is destroyed after it and the folder outlives the
    // manager.
    QTemporaryDir dir;
    QByteArray oldConfig;
    std::unique_ptr<SystemToolManager> manager;
};

TEST_F(NotesExecutorsTest, NotesAreCreatedListedSearchedReadAndAppendedInTheDocumentsFolder)
{
    EXPECT_EQ(call(QStringLiteral("notes_list")), "No notes found.");
    EXPECT_EQ(call(QStringLiteral("notes_create"), {{"title", "Packing list"}, {"body", "- passport"}}),
              "Created note: Packing list");
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("Dokumente/Notes/Packing list.md"))));
    EXPECT_EQ(call(QStringLiteral("notes_search"), {{"keyword", "PACKING"}}), "Packing list");
    EXPECT_EQ(call(QStringLiteral("notes_append"), {{"title", "packing list"}, {"text", "- charger"}}),
              "Appended text to note: packing list");
    EXPECT_EQ(call(QStringLiteral("notes_read"), {{"title", "Packing list"}}), "- passport\n- charger");
    // A number where the title should be text counts as no title, so nothing follows the colon.
    EXPECT_EQ(call(QStringLiteral("notes_read"), {{"title", 42}}), "No note found with title:");
    EXPECT_EQ(call(QStringLiteral("notes_list"), {{"count", 0}}), "No notes found.");
    // The count also works as the string "1". The date varies from run to run, so rfind at
    // position 0 tests just the start of the line.
    EXPECT_EQ(call(QStringLiteral("notes_list"), {{"count", "1"}}).rfind("Packing list (modified: ", 0), 0u);
}

TEST_F(NotesExecutorsTest, ATitleNeverNamesAFileOutsideTheNotesFolder)
{
    // Slashes turn into dashes, giving "..-..-..-outside", and the leading dots are dropped,
    // leaving "-..-..-outside".
    EXPECT_EQ(call(QStringLiteral("notes_create"), {{"title", "../../../outside"}, {"body", "x"}}),
              "Created note: -..-..-outside");
    // "Notes/../../../outside.md" would be beside the temporary folder.
    EXPECT_FALSE(QFile::exists(QDir::cleanPath(dir.filePath(QStringLiteral("../outside.md")))));
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("Dokumente/Notes"))).entryList(QDir::Files),
              QStringList{QStringLiteral("-..-..-outside.md")});
    // The raw title still finds the note under its changed name, and the reply repeats the title
    // as it was given.
    EXPECT_EQ(call(QStringLiteral("notes_append"), {{"title", "../../../outside"}, {"text", "y"}}),
              "Appended text to note: ../../../outside");
    EXPECT_EQ(call(QStringLiteral("notes_read"), {{"title", "-..-..-outside"}}), "x\ny");
}

} // namespace
