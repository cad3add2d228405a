// Screenshots opened from a bubble: a private copy (0600 in a 0700 folder,
// a new name each time), nothing opened when it could not be written, and
// a folder that is not ours refused.
#include "Features/Chat/ChatActions.h"
#include "Features/Chat/ScreenshotFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 0777;
}

} // namespace

TEST(ScreenshotFiles, PrivateUniqueCopies)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QByteArray bytes("\xff\xd8\xff\xe0 jpeg-ish bytes", 20);
    const auto first = ScreenshotFiles::writePrivateCopy(bytes, base.path());
    const auto second = ScreenshotFiles::writePrivateCopy(bytes, base.path());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(modeOf(*first), mode_t(0600));
    EXPECT_EQ(modeOf(QFileInfo(*first).path()), mode_t(0700));
    QFile file(*first);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
}

TEST(ScreenshotFiles, LooseFolderIsTightened)
{
    QTemporaryDir base;
    const QString folder = QDir(base.path()).filePath(QStringLiteral("kelm-screenshots-%1").arg(::getuid()));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0777), 0);
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    ASSERT_TRUE(ScreenshotFiles::privateFolder(base.path()));
    EXPECT_EQ(modeOf(folder), mode_t(0700));
}

TEST(ScreenshotFiles, PlantedLinkOrFileIsRefused)
{
    QTemporaryDir base, elsewhere;
    const QString folder = QDir(base.path()).filePath(QStringLiteral("kelm-screenshots-%1").arg(::getuid()));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), QFile::encodeName(folder).constData()), 0);
    EXPECT_FALSE(ScreenshotFiles::privateFolder(base.path()));
    EXPECT_FALSE(ScreenshotFiles::writePrivateCopy(QByteArray("x"), base.path()));
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());

    QTemporaryDir base2;
    QFile plain(QDir(base2.path()).filePath(QStringLiteral("kelm-screenshots-%1").arg(::getuid())));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_FALSE(ScreenshotFiles::privateFolder(base2.path()));
}

TEST(ScreenshotFiles, NothingOpensWhenTheWriteFails)
{
    QTemporaryDir base;
    ChatActions actions;
    QStringList opened;
    actions.setOpener([&](const QString& path) {
        opened.append(path);
        return true;
    });

    // A base folder that does not exist: the copy cannot be made.
    actions.setScreenshotBase(QDir(base.path()).filePath(QStringLiteral("missing/deeper")));
    EXPECT_FALSE(actions.openScreenshot(QByteArray("bytes")));
    EXPECT_TRUE(opened.isEmpty());

    // A working folder: opened from the private copy; the next screenshot
    // replaces the previous file.
    actions.setScreenshotBase(base.path());
    ASSERT_TRUE(actions.openScreenshot(QByteArray("one")));
    ASSERT_TRUE(actions.openScreenshot(QByteArray("two")));
    ASSERT_EQ(opened.size(), 2);
    EXPECT_FALSE(QFile::exists(opened.at(0)));
    EXPECT_TRUE(QFile::exists(opened.at(1)));
}
