// The module loader: a module linked into the program is used in place; one
// that is not is loaded from its library once, and one that can't be had
// gives a reason instead of a crash.
#include "Core/Modules/Modules.h"
#include "EchoModule.h"
#include "platform/capture/TesseractOcr.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

namespace {

QString mappedLibraries()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) ? QString::fromUtf8(maps.readAll()) : QString();
}

} // namespace

TEST(Modules, AModuleLinkedIntoTheProgramIsUsedWithoutLoadingItsLibrary)
{
    OcrEngine* engine = Modules::load<OcrEngine>("ocr");
    ASSERT_NE(engine, nullptr) << Modules::lastError("ocr").toStdString();
    EXPECT_EQ(Modules::load<OcrEngine>("ocr"), engine) << "one engine for the run";
    EXPECT_TRUE(Modules::isLoaded("ocr"));
    EXPECT_FALSE(mappedLibraries().contains(QLatin1String("libkelm-ocr.so")));
    // The plain API goes through it: a blank image has no text.
    QImage blank(40, 20, QImage::Format_RGB32);
    blank.fill(Qt::white);
    const OcrOutcome outcome = TesseractOcr::recognize(blank, std::chrono::seconds(10));
    EXPECT_TRUE(outcome.ok) << outcome.error.toStdString();
    EXPECT_TRUE(outcome.lines.isEmpty());
}

TEST(Modules, AModuleNotLinkedInIsLoadedFromItsLibraryOnFirstUse)
{
    EXPECT_FALSE(Modules::isLoaded("testecho"));
    EXPECT_FALSE(mappedLibraries().contains(QLatin1String("libkelm-testecho.so")));
    auto* echo = Modules::load<EchoModule>("testecho");
    ASSERT_NE(echo, nullptr) << Modules::lastError("testecho").toStdString();
    EXPECT_EQ(echo->echo(QStringLiteral("hi")), QStringLiteral("echo: hi"));
    EXPECT_TRUE(mappedLibraries().contains(QLatin1String("libkelm-testecho.so")));
    EXPECT_EQ(Modules::load<EchoModule>("testecho"), echo);
    EXPECT_TRUE(Modules::lastError("testecho").isEmpty());
}

TEST(Modules, AMissingOrBrokenModuleGivesAReason)
{
    EXPECT_EQ(Modules::loadInterface("nosuchmodule"), nullptr);
    EXPECT_TRUE(Modules::lastError("nosuchmodule").contains(QLatin1String("libkelm-nosuchmodule.so")))
        << Modules::lastError("nosuchmodule").toStdString();

    // A file that is no library, first on the search path.
    QTemporaryDir folder;
    QFile broken(folder.filePath(QStringLiteral("libkelm-broken.so")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a library");
    broken.close();
    qputenv("KELM_MODULE_PATH", QFile::encodeName(folder.path()));
    EXPECT_EQ(Modules::searchPath().first(), folder.path());
    EXPECT_EQ(Modules::loadInterface("broken"), nullptr);
    EXPECT_FALSE(Modules::lastError("broken").isEmpty());
    EXPECT_FALSE(Modules::isLoaded("broken"));
    qunsetenv("KELM_MODULE_PATH");
}
