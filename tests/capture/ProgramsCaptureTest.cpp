// The context captures over programs people run, installed from Debian:
// GTK terminals and editor (xfce4-terminal, lxterminal, mousepad) and
// firefox-esr, read through the accessibility bus on the test desktop.
#include "DesktopTestSupport.h"
#include "FirefoxPage.h"

#include "Features/TextCapture/AccessibilityWindowCapture.h"
#include "Features/TextCapture/AppContextCapture.h"
#include "Features/TextCapture/BrowserContentCapture.h"
#include "Features/TextCapture/CaptureText.h"
#include "Features/TextCapture/PageText.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/atspi/reader/AtspiWorker.h"
#include "platform/x11/DesktopApplications.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <glib.h>

#include <gtest/gtest.h>

using namespace DesktopTest;

namespace {

template <typename T>
T awaitTask(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

bool installed(const char* program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

#define REQUIRE_PROGRAM(program)                                                                   \
    do {                                                                                           \
        if (!installed(program))                                                                   \
            GTEST_SKIP() << program << " is not installed (scripts/deps.sh installs it)";         \
    } while (0)

// The X11 window with this exact title, once there is one.
X11::Window windowTitled(const QString& title)
{
    X11::Window found = 0;
    waitUntil([&] {
        const ProcessResult r = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                                 QLatin1Char('^') + title + QLatin1Char('$')});
        found = r.exitCode == 0 ? X11::Window(r.out.split('\n').first().trimmed().toUInt()) : 0;
        return found != 0;
    }, 30s);
    return found;
}

bool activate(X11::Window window)
{
    return DesktopApplications::activateWindow(window) && waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->window == window;
    }, 10s);
}

// The window capture with the pointer over the middle of the window in front,
// as a user's would be.
AccessibilityWindowCapture captureOverFrontWindow()
{
    AccessibilityWindowCapture capture;
    const auto front = DesktopApplications::frontmost();
    const QRect frame = front ? DesktopApplications::windowFrame(front->window).value_or(QRect()) : QRect();
    capture.pointerPosition = [frame] { return frame.center(); };
    return capture;
}

class ProgramsCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ASSERT_TRUE(AtspiAccessibility::setEnabledBlocking(true));
    }
    QTemporaryDir dir;
};

struct GtkProgram {
    const char* program;
    std::function<std::unique_ptr<ForeignApp>(const QString& dir)> start;
    const char* expected; // text of its document or terminal
};

// GTK puts a notebook page, whose extents it gives as -1,-1,-1,-1, around
// the document or the terminal, even with a single one.
TEST_F(ProgramsCaptureTest, GtkProgramsGiveTheirDocumentOrTerminalText)
{
    const QString shell = QStringLiteral("printf 'harbor %s\\n' lantern; exec sleep 600");
    const std::vector<GtkProgram> programs = {
        {"mousepad",
         [](const QString& dir) {
             const QString path = dir + QStringLiteral("/notes.txt");
             QFile file(path);
             if (file.open(QIODevice::WriteOnly))
                 file.write("meadow lantern harbor\nsecond line of the notes\n");
             file.close();
             return std::make_unique<ForeignApp>(QStringLiteral("mousepad"), QStringList{path});
         },
         "meadow lantern harbor"},
        {"xfce4-terminal",
         [shell](const QString&) {
             return std::make_unique<ForeignApp>(
                 QStringLiteral("xfce4-terminal"),
                 QStringList{QStringLiteral("--disable-server"), QStringLiteral("-x"), QStringLiteral("sh"),
                             QStringLiteral("-c"), shell});
         },
         "harbor lantern"},
        {"lxterminal",
         [shell](const QString&) {
             return std::make_unique<ForeignApp>(
                 QStringLiteral("lxterminal"),
                 QStringList{QStringLiteral("--no-remote"), QStringLiteral("-e"), QStringLiteral("sh -c \"%1\"").arg(shell)});
         },
         "harbor lantern"},
    };
    for (const GtkProgram& program : programs) {
        if (!installed(program.program)) {
            ADD_FAILURE() << program.program << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        auto app = program.start(dir.path());
        ASSERT_TRUE(app->isReady()) << program.program;
        // Away from the screen's corner, as users' windows are: the region
        // around the pointer then reaches nowhere near the -1,-1 of GTK's
        // page.
        const auto front = DesktopApplications::frontmost();
        ASSERT_TRUE(front.has_value());
        // Asked again until it holds: a terminal that sets its size in
        // characters may still be placed anew just after it shows.
        ASSERT_TRUE(waitUntil([&] {
            run(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QString::number(front->window),
                                            QStringLiteral("800"), QStringLiteral("560")});
            return DesktopApplications::windowFrame(front->window).value_or(QRect()).topLeft().x() >= 800;
        }, 20s)) << program.program;
        const AccessibilityWindowCapture capture = captureOverFrontWindow();
        QString markdown;
        // The terminal's program writes its line a little after the window
        // shows.
        waitUntil([&] {
            markdown = awaitTask(capture.captureWindowContentAsMarkdown(qint32(app->pid())));
            return markdown.contains(QString::fromUtf8(program.expected));
        }, 20s);
        EXPECT_TRUE(markdown.contains(QString::fromUtf8(program.expected)))
            << program.program << ":\n" << markdown.toStdString();
    }
}

// A program with two windows in one process: the user was in the first
// (the source's recorded window) and the second is in front now (or
// Kelm's bar is). The context is the first window's.
struct TwoWindows {
    const char* program;
    std::function<std::unique_ptr<ForeignApp>(const QString& dir)> start;
    std::function<QString(const QString& dir)> alphaTitle;
    std::function<QString(const QString& dir)> bravoTitle;
};

TEST_F(ProgramsCaptureTest, ContextComesFromTheWindowTheUserWasIn)
{
    const auto terminalWindow = [](const char* title, const char* word) {
        // -e takes one command line (-x would take the rest of them).
        return QStringList{QStringLiteral("--window"), QStringLiteral("-T"), QString::fromLatin1(title),
                           QStringLiteral("--geometry"), QStringLiteral("80x20+60+60"), QStringLiteral("-e"),
                           QStringLiteral("sh -c \"printf '%s\\n' %1; exec sleep 600\"").arg(QString::fromLatin1(word))};
    };
    const auto note = [](const QString& dir, const char* name, const char* word) {
        QFile file(dir + QLatin1Char('/') + QString::fromLatin1(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(word) + "\n");
        return file.fileName();
    };
    const std::vector<TwoWindows> programs = {
        {"xfce4-terminal",
         [&](const QString&) {
             return std::make_unique<ForeignApp>(QStringLiteral("xfce4-terminal"),
                                                 QStringList{QStringLiteral("--disable-server")}
                                                     + terminalWindow("Kelm Window Alpha", "alphabet-soup")
                                                     + terminalWindow("Kelm Window Bravo", "bravo-signal"));
         },
         [](const QString&) { return QStringLiteral("Kelm Window Alpha"); },
         [](const QString&) { return QStringLiteral("Kelm Window Bravo"); }},
        {"mousepad",
         [&](const QString& dir) {
             return std::make_unique<ForeignApp>(
                 QStringLiteral("mousepad"),
                 QStringList{QStringLiteral("--opening-mode=window"), note(dir, "alpha.txt", "alphabet-soup"),
                             note(dir, "bravo.txt", "bravo-signal")});
         },
         [](const QString& dir) { return dir + QStringLiteral("/alpha.txt - Mousepad"); },
         [](const QString& dir) { return dir + QStringLiteral("/bravo.txt - Mousepad"); }},
    };
    for (const TwoWindows& program : programs) {
        if (!installed(program.program)) {
            ADD_FAILURE() << program.program << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        QTemporaryDir files;
        auto app = program.start(files.path());
        ASSERT_TRUE(app->isReady()) << program.program;
        const qint32 pid = qint32(app->pid());
        const QString alphaTitle = program.alphaTitle(files.path());
        const X11::Window alpha = windowTitled(alphaTitle);
        const X11::Window bravo = windowTitled(program.bravoTitle(files.path()));
        ASSERT_NE(alpha, 0u) << program.program;
        ASSERT_NE(bravo, 0u) << program.program;
        // The windows apart, so that each one's place names it.
        const auto place = [](X11::Window window, int x, int y) {
            return waitUntil([&] {
                run(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QString::number(window),
                                                QString::number(x), QString::number(y)});
                return DesktopApplications::windowFrame(window).value_or(QRect()).x() >= x;
            }, 20s);
        };
        ASSERT_TRUE(place(alpha, 40, 60)) << program.program;
        ASSERT_TRUE(place(bravo, 1000, 400)) << program.program;
        ASSERT_TRUE(activate(bravo)) << program.program;

        const auto context = awaitTask(AppContextCapture().capture(pid, QStringLiteral("App"), alpha));
        ASSERT_TRUE(context.has_value()) << program.program;
        EXPECT_TRUE(context->contains(QStringLiteral("Window Title: ") + alphaTitle))
            << program.program << ": " << context->toStdString();

        // The pointer over the first window, where the user was.
        AccessibilityWindowCapture capture;
        const QRect alphaFrame = DesktopApplications::windowFrame(alpha).value_or(QRect());
        capture.pointerPosition = [alphaFrame] { return alphaFrame.center(); };
        QString markdown;
        waitUntil([&] {
            markdown = awaitTask(capture.captureWindowContentAsMarkdown(pid, alpha));
            return markdown.contains(QStringLiteral("alphabet-soup"));
        }, 20s);
        EXPECT_TRUE(markdown.section(QLatin1Char('\n'), 0, 0).endsWith(alphaTitle))
            << program.program << ":\n" << markdown.toStdString();
        EXPECT_TRUE(markdown.contains(QStringLiteral("alphabet-soup")))
            << program.program << ":\n" << markdown.toStdString();
        EXPECT_FALSE(markdown.contains(QStringLiteral("bravo-signal")))
            << program.program << ":\n" << markdown.toStdString();
    }
}

// The lines of a page's text after its heading: each paragraph in order,
// checked against what the page holds. Returns how many came whole.
int wholeParagraphsInOrder(const QStringList& lines, QString* failure)
{
    int whole = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i] == FirefoxPage::paragraph(i)) {
            ++whole;
            continue;
        }
        // Only the last line may be a paragraph cut short.
        if (i + 1 == lines.size() && FirefoxPage::paragraph(i).startsWith(lines[i]))
            break;
        *failure = QStringLiteral("line %1 is \"%2\"").arg(i).arg(lines[i]);
        break;
    }
    return whole;
}

TEST_F(ProgramsCaptureTest, BrowserPageArrivesInOrderWholeOrCutWithANote)
{
    REQUIRE_PROGRAM("firefox-esr");
    // A page under the limit comes whole; one far over it (about 180,000
    // characters) is cut at the limit with the note.
    struct Case {
        const char* title;
        int paragraphs;
        bool cut;
    } cases[] = {
        {"Kelm Short Page", 20, false},
        {"Kelm Long Page", 3000, true},
    };
    for (const Case& c : cases) {
        const QString title = QString::fromLatin1(c.title);
        const QString url = FirefoxPage::writePage(dir.path(), title, c.paragraphs);
        FirefoxPage firefox(url);
        ASSERT_TRUE(firefox.waitUntilShown(90s)) << c.title;

        // Firefox hands a long page to the accessibility bus in parts after
        // it shows it, and may make elements anew meanwhile: the page is read
        // again until it ends as it should and reads the same twice.
        const QString end = c.cut ? BrowserContentCapture::cutNote() : FirefoxPage::paragraph(c.paragraphs - 1);
        std::optional<QString> text;
        std::optional<QString> before;
        waitUntil([&] {
            before = std::exchange(text, awaitTask(BrowserContentCapture().capture(firefox.pid(), false)));
            return text && text->endsWith(end) && text == before;
        }, 60s);
        ASSERT_TRUE(text.has_value()) << c.title;
        EXPECT_LE(CaptureText::graphemeCount(*text), CaptureText::kPageTextLimit) << c.title;
        QString body = *text;
        EXPECT_EQ(body.endsWith(BrowserContentCapture::cutNote()), c.cut) << c.title;
        if (c.cut)
            body.chop(BrowserContentCapture::cutNote().size());
        QStringList lines = body.split(QLatin1Char('\n'));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.takeFirst(), title);
        QString failure;
        const int whole = wholeParagraphsInOrder(lines, &failure);
        EXPECT_TRUE(failure.isEmpty()) << c.title << ": " << failure.toStdString();
        if (c.cut)
            EXPECT_GT(CaptureText::graphemeCount(body), CaptureText::kPageTextLimit - 200) << c.title;
        else
            EXPECT_EQ(whole, c.paragraphs) << c.title;
        if (!c.cut)
            continue;

        // A read stopped short (here by the element limit: the page, its
        // 3,000 paragraphs and the first 498 of their links) ends at one
        // point in page order, not with holes.
        const AxResult<AxDocumentSnapshot> part =
            awaitTask(AtspiAccessibility::focusedDocument(firefox.pid(), 3500, 1000000, 10s));
        ASSERT_TRUE(part.ok()) << axStatusName(part.status);
        EXPECT_TRUE(part.value.truncated);
        QStringList partLines = PageText::flatten(part.value.root).split(QLatin1Char('\n'));
        EXPECT_EQ(partLines.takeFirst(), title);
        failure.clear();
        EXPECT_EQ(wholeParagraphsInOrder(partLines, &failure), 498);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
        EXPECT_EQ(partLines.size(), 499);
    }
}

// When the page's own text can't be had, the window is read: the tab in
// front, never the "New Tab" page that Firefox keeps loaded out of sight.
TEST_F(ProgramsCaptureTest, BrowserWindowTextLeavesOutTheHiddenNewTabPage)
{
    REQUIRE_PROGRAM("firefox-esr");
    const QString url = FirefoxPage::writePage(dir.path(), QStringLiteral("Kelm Visible Page"), 5);
    FirefoxPage firefox(url);
    ASSERT_TRUE(firefox.waitUntilShown(90s));
    // Firefox loads its new-tab page in the background soon after start;
    // a screen reader's view of the tree tells when it is there.
    ASSERT_TRUE(waitUntil([&] {
        const ProcessResult tree = run(QStringLiteral("/usr/bin/python3"),
                                       {QStringLiteral(KELM_A11Y_TREE), QString::number(firefox.pid())}, {}, 30s);
        return tree.out.contains("\"role\": \"document web\", \"name\": \"New Tab\"");
    }, 90s)) << "Firefox never loaded its hidden new-tab page";

    const QString markdown = awaitTask(captureOverFrontWindow().captureWindowContentAsMarkdown(firefox.pid()));
    // The window's lines leave a link's text out of its paragraph's.
    EXPECT_TRUE(markdown.contains(QStringLiteral("its lantern number 4."))) << markdown.toStdString();
    EXPECT_FALSE(markdown.contains(QStringLiteral("New Tab"))) << markdown.toStdString();
}

// The sockets of libatspi's D-Bus connections (the accessibility bus and
// the direct ones to applications), read on the accessibility worker.
QSet<int> libatspiSockets(int* applicationConnections)
{
    const auto sockets = QCoro::waitFor(AtspiWorker::instance().run<std::pair<QSet<int>, int>>(
        [] {
            std::pair<QSet<int>, int> found{{}, 0};
            int fd = -1;
            DBusConnection* bus = atspi_get_a11y_bus();
            if (bus && dbus_connection_get_unix_fd(bus, &fd))
                found.first << fd;
            AtspiAccessible* desktop = atspi_get_desktop(0);
            for (guint i = 0; desktop && desktop->children && i < desktop->children->len; ++i) {
                auto* app = static_cast<AtspiAccessible*>(g_ptr_array_index(desktop->children, i));
                DBusConnection* connection = app && app->parent.app ? app->parent.app->bus : nullptr;
                if (connection && connection != bus && dbus_connection_get_unix_fd(connection, &fd)) {
                    found.first << fd;
                    ++found.second;
                }
            }
            if (desktop)
                g_object_unref(desktop);
            return found;
        },
        10s));
    *applicationConnections = sockets ? sockets->second : 0;
    return sockets ? sockets->first : QSet<int>();
}

// The sockets GLib's default context polls: what the interface thread's
// event loop (Qt's GLib dispatcher) would dispatch. One ordinary
// non-blocking iteration, with the poll set looked at on the way.
QSet<int> socketsPolledByInterfaceLoop()
{
    GMainContext* context = g_main_context_default();
    QSet<int> sockets;
    if (!g_main_context_acquire(context))
        return sockets;
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    GPollFD fds[256];
    gint timeout = 0;
    const gint n = std::min(g_main_context_query(context, priority, &timeout, fds, 256), 256);
    for (gint i = 0; i < n; ++i)
        sockets << fds[i].fd;
    if (g_main_context_check(context, priority, fds, n))
        g_main_context_dispatch(context);
    g_main_context_release(context);
    return sockets;
}

// A browser page read again and again while the interface thread's loop is
// kept busy (a zero timer, posted events, a GLib timeout on the default
// context), as Kelm's is while the bar opens: each read comes whole, and no
// D-Bus connection of libatspi is dispatched by that loop, only by the
// accessibility worker that makes the calls on it (libdbus aborted on a
// watch removed on one thread while the other dispatched it).
TEST_F(ProgramsCaptureTest, BrowserPageReadsAgainWhileTheInterfaceLoopIsBusy)
{
    REQUIRE_PROGRAM("firefox-esr");
    const QString title = QStringLiteral("Kelm Busy Page");
    constexpr int paragraphs = 12;
    const QString url = FirefoxPage::writePage(dir.path(), title, paragraphs);
    FirefoxPage firefox(url);
    ASSERT_TRUE(firefox.waitUntilShown(90s));
    QStringList lines{title};
    for (int i = 0; i < paragraphs; ++i)
        lines << FirefoxPage::paragraph(i);
    const QString whole = lines.join(QLatin1Char('\n'));
    std::optional<QString> text;
    ASSERT_TRUE(waitUntil([&] {
        text = awaitTask(BrowserContentCapture().capture(firefox.pid(), false));
        return text == whole;
    }, 60s)) << (text ? text->toStdString() : "no text");

    int ticks = 0;
    QObject receiver;
    QTimer busy;
    busy.setInterval(0);
    QObject::connect(&busy, &QTimer::timeout, &receiver, [&] {
        ++ticks;
        QMetaObject::invokeMethod(&receiver, [&] { ++ticks; }, Qt::QueuedConnection);
    });
    busy.start();
    const guint glibTimeout = g_timeout_add(1, [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
    }, &ticks);

    constexpr int reads = 25;
    int wholeReads = 0;
    for (int i = 0; i < reads; ++i) {
        const std::optional<QString> again = awaitTask(BrowserContentCapture().capture(firefox.pid(), false));
        if (again == whole)
            ++wholeReads;
        else
            ADD_FAILURE() << "read " << i << ": " << (again ? again->toStdString() : "no text");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    int applicationConnections = 0;
    const QSet<int> libatspi = libatspiSockets(&applicationConnections);
    const QSet<int> polledByInterface = socketsPolledByInterfaceLoop();
    g_source_remove(glibTimeout);
    busy.stop();

    EXPECT_EQ(wholeReads, reads);
    EXPECT_GT(ticks, reads) << "the interface loop was never busy";
    ASSERT_FALSE(libatspi.isEmpty());
    EXPECT_GE(applicationConnections, 1) << "no direct connection to the browser was opened";
    EXPECT_FALSE(polledByInterface.intersects(libatspi)) << "a libatspi connection is dispatched on the interface thread";
}

} // namespace
