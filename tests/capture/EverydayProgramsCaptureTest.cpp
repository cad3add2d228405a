// The captures over editors, browsers and terminals people run, installed
// from Debian (mousepad, geany, kate, kwrite, firefox-esr, chromium,
// terminator, qterminal), read through the accessibility bus on the test
// desktop with Qt's own event dispatcher, as Kelm runs.
#include "DesktopTestSupport.h"
#include "FirefoxPage.h"

#include "Features/TextCapture/AccessibilityCapture.h"
#include "Features/TextCapture/AccessibilityWindowCapture.h"
#include "Features/TextCapture/AppContextCapture.h"
#include "Features/TextCapture/BrowserContentCapture.h"
#include "Features/TextCapture/FocusedElement.h"
#include "Features/TextCapture/TextCaptureManager.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/DesktopApplications.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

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

// "line 001 of the notes" … one line each, as editors show them.
QString numberedLine(int i)
{
    return QStringLiteral("line %1 of the kelm notes with a few words").arg(i, 3, 10, QLatin1Char('0'));
}

QString writeNumberedLines(const QString& dir, int lines)
{
    QStringList text;
    for (int i = 1; i <= lines; ++i)
        text << numberedLine(i);
    QFile file(dir + QStringLiteral("/notes.txt"));
    if (file.open(QIODevice::WriteOnly))
        file.write((text.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    return file.fileName();
}

QString writeFile(const QString& dir, const QString& name, const QByteArray& content)
{
    QFile file(dir + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return file.fileName();
}

// The X11 window whose title matches `pattern` (xdotool's regular
// expression), once there is one.
X11::Window windowTitled(const QString& pattern)
{
    X11::Window found = 0;
    waitUntil([&] {
        const ProcessResult r = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), pattern});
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

bool keys(const QString& sequence)
{
    return xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), sequence});
}

// The window capture with the pointer over the middle of the window in front.
AccessibilityWindowCapture captureOverFrontWindow()
{
    AccessibilityWindowCapture capture;
    const auto front = DesktopApplications::frontmost();
    const QRect frame = front ? DesktopApplications::windowFrame(front->window).value_or(QRect()) : QRect();
    capture.pointerPosition = [frame] { return frame.center(); };
    return capture;
}

class EverydayProgramsCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ASSERT_TRUE(AtspiAccessibility::setEnabledBlocking(true));
    }
    QTemporaryDir dir;
};

struct Editor {
    const char* program;
    std::function<QStringList(const QString& file)> args;
};

// GTK programs answer the reader over a direct connection of their own;
// Qt's event loop (GLib's default context) runs here meanwhile, as in Kelm,
// and must not take those answers from the reader.
TEST_F(EverydayProgramsCaptureTest, GtkProgramsAnswerTheSelectionReadInTime)
{
    const std::vector<Editor> editors = {
        {"mousepad", [](const QString& file) { return QStringList{file}; }},
        {"geany", [this](const QString& file) {
             return QStringList{QStringLiteral("-i"), QStringLiteral("-c"), dir.filePath(QStringLiteral("geany")), file};
         }},
    };
    const QString file = writeFile(dir.path(), QStringLiteral("short.txt"), "meadow lantern harbor\n");
    for (const Editor& editor : editors) {
        if (!installed(editor.program)) {
            ADD_FAILURE() << editor.program << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        ForeignApp app(QString::fromLatin1(editor.program), editor.args(file));
        ASSERT_TRUE(app.isReady()) << editor.program;
        AxResult<AxFocusedText> focus;
        // The editor shows its file a moment after its window.
        waitUntil([&] {
            keys(QStringLiteral("ctrl+a"));
            focus = awaitTask(AtspiAccessibility::focusedText(qint32(app.pid()), 1500ms));
            return focus.status == AxStatus::timedOut || focus.value.selectedText.has_value();
        }, 20s);
        EXPECT_EQ(focus.status, AxStatus::ok) << editor.program << ": " << axStatusName(focus.status);
        EXPECT_EQ(focus.value.selectedText.value_or(QString()).trimmed(), QStringLiteral("meadow lantern harbor"))
            << editor.program;
        // Every read after the first too.
        for (int i = 0; i < 3; ++i) {
            const auto again = awaitTask(AtspiAccessibility::focusedText(qint32(app.pid()), 1500ms));
            EXPECT_EQ(again.status, AxStatus::ok) << editor.program << ": " << axStatusName(again.status);
        }
    }
}

// Scintilla and KTextEditor put a line-number margin at the view's left,
// where they answer offset 0 for any point (KTextEditor for every point):
// the window text is the lines on screen all the same.
TEST_F(EverydayProgramsCaptureTest, EditorsGiveTheLinesOnScreen)
{
    const std::vector<Editor> editors = {
        {"geany", [this](const QString& file) {
             return QStringList{QStringLiteral("-i"), QStringLiteral("-c"), dir.filePath(QStringLiteral("geany")),
                                QStringLiteral("--line=233"), file};
         }},
        {"kwrite", [](const QString& file) { return QStringList{QStringLiteral("--line"), QStringLiteral("233"), file}; }},
    };
    const QString file = writeNumberedLines(dir.path(), 400);
    for (const Editor& editor : editors) {
        if (!installed(editor.program)) {
            ADD_FAILURE() << editor.program << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        ForeignApp app(QString::fromLatin1(editor.program), editor.args(file));
        ASSERT_TRUE(app.isReady()) << editor.program;
        QString markdown;
        waitUntil([&] {
            markdown = awaitTask(captureOverFrontWindow().captureWindowContentAsMarkdown(qint32(app.pid())));
            return markdown.contains(numberedLine(233));
        }, 20s);
        EXPECT_TRUE(markdown.contains(numberedLine(233))) << editor.program << ":\n" << markdown.toStdString();
        // The lines around it on screen, not the document's first.
        EXPECT_TRUE(markdown.contains(numberedLine(230)) || markdown.contains(numberedLine(236)))
            << editor.program << ":\n" << markdown.toStdString();
        EXPECT_FALSE(markdown.contains(numberedLine(1))) << editor.program << ":\n" << markdown.toStdString();
        EXPECT_FALSE(markdown.contains(numberedLine(400))) << editor.program << ":\n" << markdown.toStdString();
    }
}

// KTextEditor marks the containers above its text view focused too; the
// view itself tells that nothing is selected, and then no Ctrl+C goes to
// it (it would copy the whole line and move the cursor to its start).
TEST_F(EverydayProgramsCaptureTest, KwriteSelectionComesFromItsTextView)
{
    REQUIRE_PROGRAM("kwrite");
    const QString file = writeFile(dir.path(), QStringLiteral("lines.txt"),
                                   "first line stays\nsecond line with the cursor\nthird line\n");
    ForeignApp app(QStringLiteral("kwrite"),
                   {QStringLiteral("--line"), QStringLiteral("2"), QStringLiteral("--column"), QStringLiteral("8"), file});
    ASSERT_TRUE(app.isReady());
    const qint32 pid = qint32(app.pid());
    AxResult<AxFocusedText> focus;
    waitUntil([&] {
        focus = awaitTask(AtspiAccessibility::focusedText(pid, 1500ms));
        return focus.ok() && focus.value.role == ATSPI_ROLE_TEXT;
    }, 20s);
    EXPECT_EQ(focus.value.role, ATSPI_ROLE_TEXT) << axStatusName(focus.status);
    EXPECT_TRUE(focus.value.selectionAnswered);
    EXPECT_FALSE(focus.value.selectedText.has_value());

    // With the copy allowed, as the bar's opening allows it: nothing is
    // selected, and nothing is copied.
    const CapturedContext nothing = awaitTask(TextCaptureManager().captureSelectedText(pid, true));
    EXPECT_FALSE(nothing.selectedText.has_value()) << nothing.selectedText.value_or(QString()).toStdString();
    EXPECT_TRUE(nothing.selectionAnswered);

    // The cursor stayed where the user left it (a copy would have moved it
    // to the line's start): the selection made from there is the rest of
    // that line, and it is read as it is.
    ASSERT_TRUE(keys(QStringLiteral("shift+End")));
    const CapturedContext rest = awaitTask(TextCaptureManager().captureSelectedText(pid, true));
    ASSERT_TRUE(rest.selectedText.has_value());
    EXPECT_TRUE(rest.selectedText->endsWith(QStringLiteral("with the cursor"))) << rest.selectedText->toStdString();
    EXPECT_FALSE(rest.selectedText->startsWith(QStringLiteral("second"))) << rest.selectedText->toStdString();
}

// Two kate windows lying alike (both over the whole screen): the window
// the user was in decides (not the first of the program's), although the accessible names lack the
// " — Kate" of the X11 titles.
TEST_F(EverydayProgramsCaptureTest, KateContextComesFromTheWindowTheUserWasIn)
{
    REQUIRE_PROGRAM("kate");
    const QString alphaFile = writeFile(dir.path(), QStringLiteral("alpha.txt"), "alphabet-soup\n");
    const QString bravoFile = writeFile(dir.path(), QStringLiteral("bravo.txt"), "bravo-signal\n");
    ForeignApp app(QStringLiteral("kate"), {QStringLiteral("-n"), alphaFile});
    ASSERT_TRUE(app.isReady());
    const qint32 pid = qint32(app.pid());
    const QString service = QStringLiteral("org.kde.kate-%1").arg(pid);
    const X11::Window alpha = windowTitled(QStringLiteral("^alpha\\.txt"));
    ASSERT_NE(alpha, 0u);
    // A second window of the same process, showing the other file.
    ASSERT_EQ(run(QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                            service, QStringLiteral("--object-path"), QStringLiteral("/kate/MainWindow_1"),
                                            QStringLiteral("--method"), QStringLiteral("org.kde.KMainWindow.activateAction"),
                                            QStringLiteral("view_new_view")})
                  .exitCode,
              0);
    waitUntil([&] {
        const auto front = DesktopApplications::frontmost();
        return front && front->window != alpha;
    }, 10s);
    ASSERT_EQ(run(QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                            service, QStringLiteral("--object-path"), QStringLiteral("/MainApplication"),
                                            QStringLiteral("--method"), QStringLiteral("org.kde.Kate.Application.openUrl"),
                                            QStringLiteral("file://") + bravoFile, QString()})
                  .exitCode,
              0);
    const X11::Window bravo = windowTitled(QStringLiteral("^bravo\\.txt"));
    ASSERT_NE(bravo, 0u);
    const QRect screen(0, 0, 1920, 1080);
    for (const X11::Window window : {alpha, bravo}) {
        ASSERT_TRUE(waitUntil([&] {
            run(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QString::number(window), QStringLiteral("0"),
                                            QStringLiteral("0")});
            run(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), QString::number(window),
                                            QString::number(screen.width()), QString::number(screen.height())});
            const QRect frame = DesktopApplications::windowFrame(window).value_or(QRect());
            return frame.width() >= screen.width() - 20 && frame.height() >= screen.height() - 80;
        }, 20s));
    }
    // The user was in the second window; the first is in front now (and
    // comes first among the program's windows).
    ASSERT_TRUE(activate(alpha));

    const auto context = awaitTask(AppContextCapture().capture(pid, QStringLiteral("Kate"), bravo));
    ASSERT_TRUE(context.has_value());
    EXPECT_TRUE(context->contains(QStringLiteral("bravo.txt"))) << context->toStdString();
    AccessibilityWindowCapture capture;
    capture.pointerPosition = [screen] { return screen.center(); };
    QString markdown;
    waitUntil([&] {
        markdown = awaitTask(capture.captureWindowContentAsMarkdown(pid, bravo));
        return markdown.contains(QStringLiteral("bravo-signal"));
    }, 20s);
    EXPECT_TRUE(markdown.contains(QStringLiteral("bravo-signal"))) << markdown.toStdString();
    EXPECT_FALSE(markdown.contains(QStringLiteral("alphabet-soup"))) << markdown.toStdString();
}

// A selection on a page: its text as the user sees it, each element's
// text in place of the object-replacement character that stands for it.
TEST_F(EverydayProgramsCaptureTest, FirefoxPageSelectionIsItsText)
{
    REQUIRE_PROGRAM("firefox-esr");
    const QString url = FirefoxPage::writePage(dir.path(), QStringLiteral("Kelm Selection Page"), 4);
    FirefoxPage firefox(url);
    ASSERT_TRUE(firefox.waitUntilShown(90s));
    ASSERT_TRUE(keys(QStringLiteral("ctrl+a")));
    std::optional<QString> selected;
    waitUntil([&] {
        try {
            selected = awaitTask(AccessibilityCapture().captureSelectedText(firefox.pid())).selectedText;
        } catch (const TextCaptureError&) {
            selected.reset();
        }
        return selected && selected->contains(FirefoxPage::paragraph(3));
    }, 20s);
    ASSERT_TRUE(selected.has_value());
    EXPECT_FALSE(selected->contains(QChar(0xFFFC))) << selected->toStdString();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(selected->contains(FirefoxPage::paragraph(i))) << selected->toStdString();
    EXPECT_TRUE(selected->startsWith(QStringLiteral("Kelm Selection Page"))) << selected->toStdString();
}

// Terminals with tabs: the element that had the focus when a request
// began is known, and it is told when another tab has it now.
TEST_F(EverydayProgramsCaptureTest, TerminalTabThatHadTheFocusIsTold)
{
    const std::vector<const char*> terminals = {"terminator", "qterminal"};
    for (const char* terminal : terminals) {
        if (!installed(terminal)) {
            ADD_FAILURE() << terminal << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        ForeignApp app(QString::fromLatin1(terminal), {});
        ASSERT_TRUE(app.isReady()) << terminal;
        const qint32 pid = qint32(app.pid());
        QString first;
        waitUntil([&] {
            first = awaitTask(FocusedElement::of(pid, 1500ms));
            return !first.isEmpty();
        }, 20s);
        ASSERT_FALSE(first.isEmpty()) << terminal;
        EXPECT_TRUE(awaitTask(FocusedElement::stillFocused(pid, first))) << terminal;

        // A second tab takes the focus: the first no longer has it.
        ASSERT_TRUE(keys(QStringLiteral("ctrl+shift+t"))) << terminal;
        QString second;
        waitUntil([&] {
            second = awaitTask(FocusedElement::of(pid, 1500ms));
            return !second.isEmpty() && second != first;
        }, 20s);
        EXPECT_NE(second, first) << terminal;
        EXPECT_FALSE(awaitTask(FocusedElement::stillFocused(pid, first))) << terminal;

        // Back in the first tab, it has it again.
        ASSERT_TRUE(keys(QStringLiteral("ctrl+Page_Up"))) << terminal;
        EXPECT_TRUE(waitUntil([&] { return awaitTask(FocusedElement::of(pid, 1500ms)) == first; }, 20s)) << terminal;
        EXPECT_TRUE(awaitTask(FocusedElement::stillFocused(pid, first))) << terminal;
    }
}

// chromium shows other programs its page only when its accessibility is
// on: then the page and a selection on it are read (in time, over its
// direct connection); else
// the capture ends within its limit and says how to turn it on.
TEST_F(EverydayProgramsCaptureTest, ChromiumPageIsReadOrTheUserIsToldWhy)
{
    REQUIRE_PROGRAM("chromium");
    QFile page(dir.filePath(QStringLiteral("page.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html><head><title>Kelm Chromium Page</title></head><body><h1>Kelm Chromium Page</h1>"
               "<p>The meadow lantern shines over the harbor.</p></body></html>\n");
    page.close();
    struct Case {
        bool accessibilityOn;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        QTemporaryDir profile;
        QStringList args{QStringLiteral("--no-sandbox"), QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-gpu"),
                         QStringLiteral("--user-data-dir=") + profile.path()};
        if (c.accessibilityOn)
            args << QStringLiteral("--force-renderer-accessibility");
        args << QStringLiteral("file://") + page.fileName();
        ForeignApp chromium(QStringLiteral("chromium"), args);
        ASSERT_TRUE(chromium.isReady()) << c.accessibilityOn;
        const auto front = DesktopApplications::frontmost();
        ASSERT_TRUE(front.has_value());
        const qint32 pid = qint32(front->pid);
        // Chromium names its window's class a moment after it shows it.
        ASSERT_TRUE(waitUntil([&] {
            const auto app = ApplicationDirectory::system().lookup(pid);
            return app && app->desktopId == QStringLiteral("chromium");
        }, 20s)) << c.accessibilityOn;
        BrowserContentCapture capture;
        std::optional<QString> text;
        waitUntil([&] {
            text = awaitTask(capture.capture(pid, false, front->window));
            // Chromium makes its page's elements after the first reads.
            return !c.accessibilityOn
                || (text && text->contains(QStringLiteral("meadow lantern")) && !capture.notice());
        }, 60s);
        if (c.accessibilityOn) {
            ASSERT_TRUE(text.has_value());
            EXPECT_TRUE(text->contains(QStringLiteral("The meadow lantern shines over the harbor.")))
                << text->toStdString();
            EXPECT_FALSE(capture.notice().has_value());
            // A selection on the page is its text too, as in Firefox.
            ASSERT_TRUE(keys(QStringLiteral("ctrl+a")));
            std::optional<QString> selected;
            waitUntil([&] {
                try {
                    selected = awaitTask(AccessibilityCapture().captureSelectedText(pid)).selectedText;
                } catch (const TextCaptureError&) {
                    selected.reset();
                }
                return selected && selected->contains(QStringLiteral("meadow lantern"));
            }, 20s);
            ASSERT_TRUE(selected.has_value());
            EXPECT_TRUE(selected->contains(QStringLiteral("The meadow lantern shines over the harbor.")))
                << selected->toStdString();
            EXPECT_FALSE(selected->contains(QChar(0xFFFC))) << selected->toStdString();
        } else {
            ASSERT_TRUE(capture.notice().has_value()) << text.value_or(QStringLiteral("(nothing)")).toStdString();
            EXPECT_TRUE(capture.notice()->contains(QStringLiteral("--force-renderer-accessibility")))
                << capture.notice()->toStdString();
        }
    }
}

} // namespace
