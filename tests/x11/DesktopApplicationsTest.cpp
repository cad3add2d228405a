/*
 * Checks how windows on the X11 desktop are turned into applications: which one is in front, its
 * name, desktop id, title and pid, and how another is brought forward. Helper programs open real
 * windows, and the tests compare what DesktopApplications reports with what those helpers are
 * known to be. Temporary .desktop files steer the name lookup and are removed after each test.
 * Because activation goes through the window manager, the tests poll for the new front window
 * instead of expecting it at once.
 */
#include "DesktopTestSupport.h"

#include "platform/x11/DesktopApplications.h"

#include "platform/x11/X11Connection.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QWidget>

using namespace DesktopTest;

namespace {

class DesktopApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_DESKTOP(); }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion, so fixture entries don't stay in the user's
        // applications folder and affect later lookups.
        for (const QString& path : written)
            QFile::remove(path);
    }

    // A .desktop file in the user's applications folder for this test only.
    void installDesktopFile(const QString& id, const QByteArray& body)
    {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QDir().mkpath(dir);
        const QString path = dir + QLatin1Char('/') + id + QStringLiteral(".desktop");
        // The file is closed when this local goes out of scope, so the entry is fully on disk by
        // the time the caller starts its window.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The body follows directly after the fixed header, so it must consist of whole key lines
        // such as "Name=Fixture B\n".
        file.write("[Desktop Entry]\nType=Application\nExec=true\n" + body);
        // Noted only once the file has been opened, so TearDown deletes just what this helper
        // wrote.
        written << path;
    }

    QStringList written;
};

struct IdentityCase {
    const char* label;
    const char* appName;     // WM_CLASS class of the window
    const char* desktopHint; // desktop-file id the toolkit publishes, or ""
    const char* fileId;      // .desktop file installed for the test, or ""
    const char* fileBody;
    const char* name;
    const char* desktopId;
};

// The base fixture is not parameterised, so the parameter comes in through WithParamInterface
// while the cleanup of .desktop files is inherited.
class FrontmostIdentity : public DesktopApplicationsTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(FrontmostIdentity, NamesTheApplicationInFrontWithItsPid)
{
    const IdentityCase& c = GetParam();
    // An empty id means that no entry is installed. Otherwise the entry must exist before the
    // window opens and is looked up.
    if (*c.fileId)
        installDesktopFile(QString::fromUtf8(c.fileId), QByteArray(c.fileBody));
    // The title holds a dash and a check mark outside Latin-1, so a reader that handled only the
    // legacy STRING encoding would fail.
    PasteTarget target(PasteTarget::Options{.title = QStringLiteral("Kelm — front window ✓"),
                                            .appName = QString::fromUtf8(c.appName),
                                            .desktopFile = QString::fromUtf8(c.desktopHint)});
    ASSERT_TRUE(target.isReady());

    const auto app = DesktopApplications::frontmost();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, target.pid());
    EXPECT_FALSE(app->isSelf);
    EXPECT_EQ(app->windowTitle, QStringLiteral("Kelm — front window ✓"));
    EXPECT_EQ(app->name, QString::fromUtf8(c.name));
    EXPECT_EQ(app->desktopId, QString::fromUtf8(c.desktopId));
}

// With no entry, the window class itself is the name and its lower-case form the id:
// KelmFixtureNoEntry gives kelmfixturenoentry. The second case matches only through
// StartupWMClass, as the id kelm-fixture-a differs from the class. In the third the class equals
// the last part of a reverse-DNS id. In the fourth the class SomethingElse matches nothing and the
// toolkit's hint finds the entry.
INSTANTIATE_TEST_SUITE_P(
    Identities, FrontmostIdentity,
    ::testing::Values(
        IdentityCase{"wmClassOnly", "KelmFixtureNoEntry", "", "", "", "KelmFixtureNoEntry", "kelmfixturenoentry"},
        IdentityCase{"startupWMClass", "KelmFixtureA", "", "kelm-fixture-a",
                     "Name=Fixture A\nStartupWMClass=KelmFixtureA\n", "Fixture A", "kelm-fixture-a"},
        IdentityCase{"reverseDnsId", "KelmFixtureB", "", "org.example.KelmFixtureB", "Name=Fixture B\n",
                     "Fixture B", "org.example.KelmFixtureB"},
        IdentityCase{"toolkitHint", "SomethingElse", "io.example.hinted", "io.example.hinted",
                     "Name=Hinted Fixture\n", "Hinted Fixture", "io.example.hinted"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DesktopApplicationsTest, LegacyTitleOfXtermIsDecodedFromItsCompoundText)
{
    // xterm writes a title beyond Latin-1 as COMPOUND_TEXT into WM_NAME only.
    const QString title = QStringLiteral("Caf\u00e9 \u65e5\u672c \u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b");
    // A real xterm supplies the property here, while the next test writes the raw bytes itself.
    auto xterm = ForeignApp::xterm(title);
    ASSERT_TRUE(xterm->isReady());
    const auto app = DesktopApplications::frontmost();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->windowTitle, title);
}

TEST_F(DesktopApplicationsTest, LegacyTitlesAreDecodedByTheirEncoding)
{
    struct Case {
        const char* label;
        const char* encoding;
        QByteArray bytes;
        QString title;
    } cases[] = {
        {"Latin-1 STRING", "STRING", QByteArray("Caf\xe9 na\xefve"), QStringLiteral("Caf\u00e9 na\u00efve")},
        // Latin-1, then JIS X 0208 (ESC $ ( B), back to ASCII, then the
        // Cyrillic right half (ESC - L): as xterm writes it.
        {"COMPOUND_TEXT", "COMPOUND_TEXT",
         QByteArray("Caf\xe9 \x1b$(BF|K\\\x1b(B \x1b-L\xb4\xde\xda\xe3\xdc\xd5\xdd\xe2\xeb"),
         QStringLiteral("Caf\u00e9 \u65e5\u672c \u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b")},
        {"UTF8_STRING", "UTF8_STRING", QStringLiteral("\u65e5\u672c \u2713").toUtf8(),
         QStringLiteral("\u65e5\u672c \u2713")},
    };
    QWidget window;
    // Creates the native window without showing it; windowTitle() is given the id, so the window
    // need not be in front.
    window.winId();
    const X11::Window id = X11::Window(window.winId());
    // Only the legacy title: Qt gives its windows a _NET_WM_NAME.
    xcb_delete_property(X11::connection(), id, X11::atom("_NET_WM_NAME"));
    for (const Case& c : cases) {
        // The property's type atom names the encoding, which is what the decoder has to go by.
        // Format 8 means that the length is counted in bytes, and replace mode drops the previous
        // case's title.
        xcb_change_property(X11::connection(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, X11::atom(c.encoding), 8,
                            uint32_t(c.bytes.size()), c.bytes.constData());
        EXPECT_EQ(DesktopApplications::windowTitle(id), c.title) << c.label;
    }
}

TEST_F(DesktopApplicationsTest, NameFallsBackToTheProcessName)
{
    // With neither a window class nor a desktop hint, only the pid is left to name the
    // application, and no desktop id is made up from it.
    const auto identity = DesktopApplications::identify({}, {}, QCoreApplication::applicationPid());
    EXPECT_FALSE(identity.name.isEmpty());
    EXPECT_EQ(identity.name, DesktopApplications::processName(QCoreApplication::applicationPid()));
    EXPECT_TRUE(identity.desktopId.isEmpty());
    EXPECT_TRUE(DesktopApplications::processName(0).isEmpty());
}

TEST_F(DesktopApplicationsTest, KelmsOwnWindowInFrontIsSelf)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Kelm test window"));
    window.resize(300, 100);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.winId(); }));
    ASSERT_TRUE(DesktopApplications::activateWindow(X11::Window(window.winId())));
    // Activation takes effect some time after the request, and for a moment there may be no front
    // window, hence the check of app before isSelf.
    EXPECT_TRUE(waitUntil([] {
        const auto app = DesktopApplications::frontmost();
        return app && app->isSelf;
    }));
    // Asked again because the value seen inside the polling lambda is gone.
    const auto app = DesktopApplications::frontmost();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, QCoreApplication::applicationPid());
    EXPECT_EQ(app->windowTitle, QStringLiteral("Kelm test window"));
}

TEST_F(DesktopApplicationsTest, ActivatingAnApplicationBringsItsWindowToFront)
{
    // Opened first and then covered by the second, so bringing it to the front below is a real
    // change.
    PasteTarget first(PasteTarget::Options{.title = QStringLiteral("First")});
    ASSERT_TRUE(first.isReady());
    PasteTarget second(PasteTarget::Options{.title = QStringLiteral("Second")});
    ASSERT_TRUE(second.isReady());

    ASSERT_TRUE(DesktopApplications::activateApplication(first.pid()));
    EXPECT_TRUE(first.waitUntilFrontmost());
    // Typing now reaches the first application.
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("abc")}));
    EXPECT_TRUE(first.waitForText(QStringLiteral("abc")));
    // The second application must have received none of the keys.
    EXPECT_EQ(second.text(), QString());

    ASSERT_TRUE(DesktopApplications::activateApplication(second.pid()));
    EXPECT_TRUE(second.waitUntilFrontmost());

    // A process without windows can't be activated.
    EXPECT_FALSE(DesktopApplications::activateApplication(QCoreApplication::applicationPid() + 100000));
}

TEST_F(DesktopApplicationsTest, RunningListsEachApplicationOnceFromTheTop)
{
    PasteTarget first(PasteTarget::Options{.title = QStringLiteral("First")});
    ASSERT_TRUE(first.isReady());
    PasteTarget second(PasteTarget::Options{.title = QStringLiteral("Second")});
    ASSERT_TRUE(second.isReady());

    const QList<DesktopApplication> apps = DesktopApplications::running();
    QList<qint64> pids;
    for (const DesktopApplication& app : apps)
        pids << app.pid;
    // Both pids must be present before their positions are compared: indexOf gives -1 for a
    // missing one, and a missing second pid would then pass as being in front.
    ASSERT_TRUE(pids.contains(first.pid()));
    ASSERT_TRUE(pids.contains(second.pid()));
    // The second window was opened last and so lies on top, which puts its pid at the smaller
    // index.
    EXPECT_LT(pids.indexOf(second.pid()), pids.indexOf(first.pid())) << "the front window comes first";
    EXPECT_EQ(pids.count(first.pid()), 1);
}

} // namespace
