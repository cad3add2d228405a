// The captures against a real application on the test desktop: Xvfb, the
// accessibility bus, and the capture target started as a child process.
#include "CaptureTargetProcess.h"
#include "CaptureTargetText.h"

#include "Features/TextCapture/AccessibilityCapture.h"
#include "Features/TextCapture/AccessibilityWindowCapture.h"
#include "Features/TextCapture/AppContextCapture.h"
#include "Features/TextCapture/BrowserContentCapture.h"
#include "Features/TextCapture/ScreenOCR.h"
#include "Features/TextCapture/ScreenshotCapture.h"
#include "Features/TextCapture/TextCaptureManager.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/capture/ScreenGrab.h"
#include "support/WaitUntil.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace {

const QString kPassword = QString::fromUtf8(CaptureTarget::password);

// The test desktop's directory, except that the capture target can present
// itself under another desktop id (to stand in for a browser).
ApplicationDirectory directoryWith(qint32 pid, QString desktopId = {})
{
    ApplicationDirectory system = ApplicationDirectory::system();
    ApplicationDirectory d = system;
    if (!desktopId.isEmpty()) {
        d.lookup = [system, pid, desktopId](qint32 asked) -> std::optional<RunningApplication> {
            auto app = system.lookup(asked);
            if (app && asked == pid)
                app->desktopId = desktopId;
            return app;
        };
    }
    return d;
}

void pumpEvents(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

class CaptureDesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            return;
        AtspiAccessibility::setEnabledBlocking(true);
        target = new CaptureTargetProcess();
    }
    static void TearDownTestSuite()
    {
        delete target;
        target = nullptr;
    }
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        ASSERT_TRUE(target && target->isReady()) << "capture target did not start";
        ASSERT_TRUE(AtspiAccessibility::isEnabledBlocking());
    }
    static qint32 pid() { return target->pid(); }
    // Centre of the target's window (it sits at 40,40, 900 × 860).
    static QPoint windowCentre() { return QPoint(490, 470); }

    static inline CaptureTargetProcess* target = nullptr;
};

TEST_F(CaptureDesktopTest, SelectionAndApplicationNameComeBack)
{
    LogCapture logs;
    TextCaptureManager manager;
    const CapturedContext context = awaitTask(manager.captureSelectedText(pid(), false));
    EXPECT_EQ(context.selectedText, QString::fromUtf8(CaptureTarget::selection));
    ASSERT_TRUE(context.appName.has_value());
    EXPECT_TRUE(context.appName->contains(QStringLiteral("capture_target"), Qt::CaseInsensitive)) << context.appName->toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("TextCapture"),
                              QStringLiteral("Capturing selected text pid=%1 accessibilityAvailable=true").arg(pid())));
    EXPECT_TRUE(logs.contains(QStringLiteral("TextCapture"),
                              QStringLiteral("Accessibility selected text capture succeeded length=9")));

    // Without a pid, the application in front is asked: the target.
    const CapturedContext front = awaitTask(AccessibilityCapture().captureSelectedText(std::nullopt));
    EXPECT_EQ(front.selectedText, QString::fromUtf8(CaptureTarget::selection));
}

TEST_F(CaptureDesktopTest, ElementsOfAnotherProcessNeverAnswer)
{
    // A process with no accessible tree while the target, which holds the
    // focus and a selection, is in front: its selection must not come back.
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    const qint32 otherPid = qint32(other.processId());

    AccessibilityCapture capture;
    try {
        const CapturedContext context = awaitTask(capture.captureSelectedText(otherPid));
        ADD_FAILURE() << "expected noSelectedText, got " << context.selectedText.value_or(QString()).toStdString();
    } catch (const TextCaptureError& e) {
        EXPECT_EQ(e.kind(), TextCaptureError::Kind::noSelectedText);
    }
    TextCaptureManager manager;
    EXPECT_THROW(awaitTask(manager.captureSelectedText(otherPid, false)), TextCaptureError);
    other.kill();
    other.waitForFinished();
}

TEST_F(CaptureDesktopTest, ClipboardWayCopiesTheSelectionAndRestoresTheClipboard)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's own clipboard"));
    pumpEvents(200);
    // The accessibility capture finds the selection; the clipboard way is
    // asked only when it gives none, so ask the clipboard capture directly.
    ClipboardCapture clipboard;
    const CapturedContext copied = awaitTask(clipboard.captureSelectedText(pid()));
    EXPECT_EQ(copied.selectedText, QString::fromUtf8(CaptureTarget::selection));
    pumpEvents(200);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("the user's own clipboard"));

    // A source that is not in front gets no keys: they would reach another
    // application's window.
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    int copies = 0;
    ClipboardCapture counting([&copies]() -> QCoro::Task<std::optional<QString>> {
        ++copies;
        co_return QStringLiteral("copied");
    });
    const CapturedContext none = awaitTask(counting.captureSelectedText(qint32(other.processId())));
    EXPECT_FALSE(none.selectedText.has_value());
    EXPECT_EQ(copies, 0);
    other.kill();
    other.waitForFinished();
}

TEST_F(CaptureDesktopTest, PasswordFieldIsNeverRead)
{
    CaptureTargetProcess passwordTarget({QStringLiteral("--focus-password")});
    ASSERT_TRUE(passwordTarget.isReady());
    const auto focus = awaitTask(AtspiAccessibility::focusedText(passwordTarget.pid(), 2s));
    EXPECT_EQ(focus.status, AxStatus::protectedField);
    EXPECT_FALSE(focus.value.selectedText.has_value());

    AccessibilityCapture capture;
    const CapturedContext context = awaitTask(capture.captureSelectedText(passwordTarget.pid()));
    EXPECT_FALSE(context.selectedText.has_value());
    EXPECT_TRUE(context.appName.has_value());

    AccessibilityWindowCapture window(directoryWith(passwordTarget.pid()));
    window.pointerPosition = [] { return QPoint(490, 470); };
    const QString markdown = awaitTask(window.captureWindowContentAsMarkdown(passwordTarget.pid()));
    EXPECT_FALSE(markdown.isEmpty());
    EXPECT_FALSE(markdown.contains(kPassword));
}

TEST_F(CaptureDesktopTest, WindowMarkdownHoldsTheWindowsContent)
{
    LogCapture logs;
    AccessibilityWindowCapture capture(directoryWith(pid()));
    capture.pointerPosition = [] { return windowCentre(); };
    const QString markdown = awaitTask(capture.captureWindowContentAsMarkdown(pid()));
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3) << markdown.toStdString();

    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("# "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" \u2014 ") + QString::fromUtf8(CaptureTarget::windowTitle)));
    EXPECT_EQ(lines[1], QString());
    const QStringList expected = {
        QString::fromUtf8(CaptureTarget::windowTitle),
        QStringLiteral("## ") + QString::fromUtf8(CaptureTarget::heading),
        QString::fromUtf8(CaptureTarget::address),
        QString::fromUtf8(CaptureTarget::notesText),
        QStringLiteral("- Alpha item"),
        QStringLiteral("- Beta item"),
        QStringLiteral("- Gamma item"),
        QStringLiteral("| Region | Revenue |"),
        QStringLiteral("| North | 1200 |"),
        QStringLiteral("| South | 950 |"),
        QStringLiteral("[") + QString::fromUtf8(CaptureTarget::linkText) + QStringLiteral("]"),
        QString::fromUtf8(CaptureTarget::ocrWords),
    };
    for (const QString& line : expected)
        EXPECT_TRUE(lines.contains(line)) << "missing: " << line.toStdString() << "\n" << markdown.toStdString();
    // The long text gives its visible part only: its first line, not its last.
    EXPECT_TRUE(markdown.contains(QString::fromUtf8(CaptureTarget::longTextFirstLine)));
    EXPECT_FALSE(markdown.contains(QStringLiteral("Line 0200")));
    EXPECT_FALSE(markdown.contains(kPassword));
    EXPECT_TRUE(logs.contains(QStringLiteral("WindowCapture"), QStringLiteral("Accessibility window capture completed app=")));

    // With the pointer far from the window, only the heading remains.
    capture.pointerPosition = [] { return QPoint(3000, 3000); };
    const QString far = awaitTask(capture.captureWindowContentAsMarkdown(pid()));
    EXPECT_EQ(far, lines[0] + QStringLiteral("\n"));
}

// A window larger than the walk can read within the time limit on a loaded
// machine gives what was read, in order; a fast walk stops at its element
// limit. Either way the text is there and begins with the first labels.
TEST_F(CaptureDesktopTest, LargeWindowGivesItsTextInOrderEvenWhenTheTimeLimitCutsIt)
{
    CaptureTargetProcess labels({QStringLiteral("--labels"), QStringLiteral("3000")});
    ASSERT_TRUE(labels.isReady());
    LogCapture logs;
    AccessibilityWindowCapture capture(directoryWith(labels.pid()));
    capture.pointerPosition = [] { return windowCentre(); };
    const QString markdown = awaitTask(capture.captureWindowContentAsMarkdown(labels.pid()));
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3) << "no window text: " << markdown.left(200).toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" \u2014 ") + QString::fromUtf8(CaptureTarget::labelsWindowTitle)))
        << lines[0].toStdString();

    // Every label read, in the window's order, from the first one on.
    QStringList read;
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("Label ")))
            read << line;
    ASSERT_FALSE(read.isEmpty()) << markdown.left(400).toStdString();
    for (int i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], CaptureTarget::labelText(i + 1)) << "line " << i;
    const bool cut = logs.contains(QStringLiteral("WindowCapture"),
                                   QStringLiteral("Accessibility window capture cut at the time limit"));
    if (!cut) {
        // The walk's element limit (the window and its labels count) ended it.
        EXPECT_GE(read.size(), 1990) << read.size();
        EXPECT_LT(read.size(), 3000);
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("WindowCapture"), QStringLiteral("Accessibility window capture completed")));
}

TEST_F(CaptureDesktopTest, AWindowWithoutATitleIsHeadedUntitled)
{
    CaptureTargetProcess untitled({QStringLiteral("--labels"), QStringLiteral("3"), QStringLiteral("--untitled")});
    ASSERT_TRUE(untitled.isReady());
    AccessibilityWindowCapture capture(directoryWith(untitled.pid()));
    capture.pointerPosition = [] { return windowCentre(); };
    const QString markdown = awaitTask(capture.captureWindowContentAsMarkdown(untitled.pid()));
    EXPECT_TRUE(markdown.section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral(" \u2014 Untitled")))
        << markdown.toStdString();
    EXPECT_TRUE(markdown.contains(QStringLiteral("\nLabel 0003"))) << markdown.toStdString();
}

TEST_F(CaptureDesktopTest, AppContextGivesAppTitleAndUrl)
{
    // The target presents itself as a Chromium-family browser; its address
    // entry ("Address and search bar") holds the page address.
    AppContextCapture capture(directoryWith(pid(), QStringLiteral("chromium")));
    const auto text = awaitTask(capture.capture(pid(), QStringLiteral("Capture Target")));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, QStringLiteral("App: Capture Target\nWindow Title: %1\nURL: %2")
                         .arg(QString::fromUtf8(CaptureTarget::windowTitle), QString::fromUtf8(CaptureTarget::address)));

    // Not a browser: no address is sought.
    AppContextCapture plain(directoryWith(pid()));
    const auto plainText = awaitTask(plain.capture(pid(), std::nullopt));
    ASSERT_TRUE(plainText.has_value());
    EXPECT_TRUE(plainText->startsWith(QStringLiteral("App: ")));
    EXPECT_TRUE(plainText->contains(QStringLiteral("\nWindow Title: ") + QString::fromUtf8(CaptureTarget::windowTitle)));
    EXPECT_FALSE(plainText->contains(QStringLiteral("URL: ")));
}

TEST_F(CaptureDesktopTest, BrowserContentFallsBackToWindowMarkdown)
{
    LogCapture logs;
    // A browser whose page gives no document text: the window's Markdown.
    BrowserContentCapture browser(directoryWith(pid(), QStringLiteral("chromium")));
    browser.windowCapture.pointerPosition = [] { return windowCentre(); };
    const auto page = awaitTask(browser.capture(pid(), true));
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->contains(QStringLiteral("## ") + QString::fromUtf8(CaptureTarget::heading)));
    EXPECT_TRUE(logs.contains(QStringLiteral("BrowserContent"), QStringLiteral("Capturing browser content from Chromium browser (chromium)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("BrowserContent"), QStringLiteral("falling back to accessibility")));

    // Any other application: its window's Markdown.
    BrowserContentCapture other(directoryWith(pid(), QStringLiteral("org.example.Target")));
    other.windowCapture.pointerPosition = [] { return windowCentre(); };
    const auto text = awaitTask(other.capture(pid(), false));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->contains(QStringLiteral("- Beta item")));

    // No pid: nothing, and no window capture.
    EXPECT_EQ(awaitTask(other.capture(std::nullopt, false)), std::nullopt);
}

// A window of Kelm's own, painted a colour that the target never shows.
// Share of pixels in `area` (screen coordinates of a 1920 × 1080 screen)
// that are close to magenta in the scaled screenshot.
double magentaShare(const QImage& shot, const QRect& area)
{
    const double sx = shot.width() / 1920.0, sy = shot.height() / 1080.0;
    const QRect scaled(int(area.x() * sx), int(area.y() * sy), int(area.width() * sx), int(area.height() * sy));
    int hits = 0, total = 0;
    for (int y = scaled.top() + 2; y < scaled.bottom() - 2; y += 3)
        for (int x = scaled.left() + 2; x < scaled.right() - 2; x += 3) {
            const QColor c = shot.pixelColor(x, y);
            ++total;
            if (c.red() > 200 && c.blue() > 200 && c.green() < 60)
                ++hits;
        }
    return total ? double(hits) / total : 0;
}

// What the screen shows now, as Qt grabs it (nothing painted out).
QImage liveScreen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Where the X server has a window of ours, and whether it is mapped.
QString serverViewOf(quint32 window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return QStringLiteral("no X connection");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    const QString view = QStringLiteral("the server has it %1 at %2,%3")
                             .arg(attributes ? (attributes->map_state == XCB_MAP_STATE_VIEWABLE ? "viewable" : "not viewable")
                                             : "unknown")
                             .arg(at ? at->dst_x : -1)
                             .arg(at ? at->dst_y : -1);
    std::free(attributes);
    std::free(at);
    return view;
}

// A magenta window of this process: one of Kelm's own windows.
class OwnWindow : public QWidget {
public:
    OwnWindow(const QRect& geometry)
        : m_area(geometry)
    {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
        setGeometry(geometry);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(255, 0, 255));
        setPalette(p);
    }
    // Leaves the screen as it found it for the next test.
    ~OwnWindow() override
    {
        if (isVisible())
            hideFromScreen();
    }

    // Shows the window and waits until it is mapped and drawn where it was
    // asked to be. (Qt may still have it elsewhere: under load it kept such
    // a window at 0,0 long after the window manager had mapped it.)
    ::testing::AssertionResult showOnScreen()
    {
        show();
        const bool shown = testsupport::waitUntil([&] {
            return windowHandle() && windowHandle()->isExposed() && magentaShare(liveScreen(), m_area) > 0.9;
        }, 20'000);
        if (shown)
            return ::testing::AssertionSuccess();
        const QRect frame = windowHandle() ? windowHandle()->frameGeometry() : QRect();
        return ::testing::AssertionFailure()
               << "the window is not on screen: exposed " << (windowHandle() && windowHandle()->isExposed())
               << ", Qt's frame " << frame.x() << "," << frame.y() << " " << frame.width() << " x " << frame.height()
               << " for " << m_area.x() << "," << m_area.y() << " " << m_area.width() << " x " << m_area.height()
               << ", magenta share on screen "
               << magentaShare(liveScreen(), m_area) << "; " << serverView().toStdString();
    }
    QString serverView() const { return serverViewOf(quint32(winId())); }
    // Hides the window and waits until the screen no longer shows it: the
    // window manager takes down the frame that still holds its pixels some
    // time after the window itself is gone.
    bool hideFromScreen()
    {
        hide();
        return testsupport::waitUntil([&] { return magentaShare(liveScreen(), m_area) < 0.01; }, 20'000);
    }

private:
    QRect m_area;
};

TEST_F(CaptureDesktopTest, ScreenshotHasItsSizeAndNoKelmWindow)
{
    // The grab is taken before Kelm's window is mapped.
    const auto grab = ScreenGrab::take();
    const QRect ownArea(1000, 200, 500, 400);
    OwnWindow own(ownArea);
    // The window really is on screen: a grab now (without painting it out)
    // would show it.
    ASSERT_TRUE(own.showOnScreen());

    ScreenshotCapture capture(directoryWith(pid()));
    const QByteArray jpeg = awaitTask(capture.capture(pid(), grab));
    const QImage shot = QImage::fromData(jpeg, "JPG");
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(1344, 768));
    EXPECT_LT(magentaShare(shot, ownArea), 0.01);

    // Without a grab taken beforehand, the visible Kelm window is painted out.
    const QByteArray later = awaitTask(capture.capture(pid()));
    const QImage laterShot = QImage::fromData(later, "JPG");
    EXPECT_EQ(laterShot.size(), QSize(1344, 768));
    EXPECT_LT(magentaShare(laterShot, ownArea), 0.01);
}

TEST_F(CaptureDesktopTest, GrabAskedBeforeAWindowIsMappedLeavesItOutThoughCollectedAfter)
{
    // The command bar asks for the picture, builds and maps its window, and
    // only then collects the picture.
    auto pending = ScreenGrab::request();
    const QRect ownArea(900, 150, 400, 300);
    OwnWindow own(ownArea);
    ASSERT_TRUE(own.showOnScreen());

    const auto grab = pending->take();
    ASSERT_EQ(grab->screens.size(), 1u);
    const QImage& shot = grab->screens.front().image;
    EXPECT_EQ(shot.size(), QSize(1920, 1080));
    EXPECT_LT(magentaShare(shot, ownArea), 0.01);
    EXPECT_EQ(grab->maskedOwnWindows, 0);
    EXPECT_FALSE(grab->windows.empty());

    // A picture asked for and never collected leaves the connection usable.
    ScreenGrab::request().reset();
    ASSERT_TRUE(own.hideFromScreen());
    EXPECT_FALSE(ScreenGrab::take()->screens.front().image.isNull());
}

TEST_F(CaptureDesktopTest, GrabHasQtsOwnPixelsAndIsOpaque)
{
    const QImage ours = ScreenGrab::take()->screens.front().image;
    const QImage qts = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(ours.size(), qts.size());
    ASSERT_EQ(ours.format(), QImage::Format_RGB32);
    qsizetype differing = 0;
    bool opaque = true;
    for (int y = 0; y < ours.height(); ++y) {
        const auto* a = reinterpret_cast<const quint32*>(ours.constScanLine(y));
        const auto* b = reinterpret_cast<const quint32*>(qts.constScanLine(y));
        for (int x = 0; x < ours.width(); ++x) {
            opaque = opaque && (a[x] >> 24) == 0xff;
            differing += (a[x] & 0xffffff) != (b[x] & 0xffffff);
        }
    }
    EXPECT_TRUE(opaque);
    // The target's text cursor may blink between the two pictures.
    EXPECT_LT(differing, qsizetype(ours.width()) * ours.height() / 1000);
}

TEST_F(CaptureDesktopTest, OcrReadsTheWindowFromTheGrab)
{
    LogCapture logs;
    const auto grab = ScreenGrab::take();
    // A Kelm window covering the target's large words after the grab: OCR
    // reads the grab, so the words are still found.
    OwnWindow own(QRect(40, 380, 900, 120));
    ASSERT_TRUE(own.showOnScreen());

    // Tesseract takes far longer on a loaded machine than Kelm would wait.
    ScreenOCR ocr(directoryWith(pid()), 120s);
    const QString text = awaitTask(ocr.captureWindowText(pid(), grab));
    for (const char* word : {"HARBOR", "LANTERN", "MEADOW"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(word))) << word << "\n" << text.toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("OCR"), QStringLiteral("OCR capture completed lines=")));

    // A process without a window.
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    try {
        awaitTask(ocr.captureWindowText(qint32(other.processId()), grab));
        ADD_FAILURE() << "expected noWindow";
    } catch (const ScreenOCRError& e) {
        EXPECT_EQ(e.kind(), ScreenOCRError::Kind::noWindow);
        EXPECT_EQ(e.description(), QStringLiteral("No active window found for screen capture"));
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("OCR"), QStringLiteral("OCR capture found no window for pid=")));
    other.kill();
    other.waitForFinished();
}

TEST_F(CaptureDesktopTest, HungApplicationGivesMissingContextInTime)
{
    LogCapture logs;
    ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
    QElapsedTimer timer;
    timer.start();

    TextCaptureManager manager;
    try {
        awaitTask(manager.captureSelectedText(pid(), false));
        ADD_FAILURE() << "expected captureTimeout";
    } catch (const TextCaptureError& e) {
        EXPECT_EQ(e.kind(), TextCaptureError::Kind::captureTimeout) << e.description().toStdString();
    }
    AccessibilityWindowCapture window(directoryWith(pid()));
    window.pointerPosition = [] { return windowCentre(); };
    EXPECT_EQ(awaitTask(window.captureWindowContentAsMarkdown(pid())), QString());
    const qint64 elapsed = timer.elapsed();
    ::kill(pid(), SIGCONT);

    EXPECT_LT(elapsed, 8000);
    EXPECT_TRUE(logs.contains(QStringLiteral("TextCapture"), QStringLiteral("Accessibility capture timed out")));
    EXPECT_TRUE(logs.contains(QStringLiteral("WindowCapture"), QStringLiteral("found no focused window")));

    // Once it answers again, so do the captures.
    ASSERT_TRUE(testsupport::waitUntil([] {
        return awaitTask(AtspiAccessibility::focusedText(pid(), 1000ms)).ok();
    }, 30'000)) << "the target does not answer on the bus after it goes on";
    const CapturedContext context = awaitTask(manager.captureSelectedText(pid(), false));
    EXPECT_EQ(context.selectedText, QString::fromUtf8(CaptureTarget::selection));
}

TEST_F(CaptureDesktopTest, WithAccessibilityOffCapturesGiveMissingContext)
{
    ASSERT_TRUE(AtspiAccessibility::setEnabledBlocking(false));
    struct Restore {
        ~Restore() { AtspiAccessibility::setEnabledBlocking(true); }
    } restore;
    ASSERT_FALSE(AtspiAccessibility::isEnabledBlocking());
    LogCapture logs;

    TextCaptureManager manager;
    const CapturedContext context = awaitTask(manager.captureSelectedText(pid(), false));
    EXPECT_FALSE(context.selectedText.has_value());
    EXPECT_FALSE(context.appName.has_value());
    EXPECT_TRUE(logs.contains(QStringLiteral("TextCapture"), QStringLiteral("accessibilityAvailable=false")));

    try {
        awaitTask(AccessibilityCapture().captureSelectedText(pid()));
        ADD_FAILURE() << "expected accessibilityNotGranted";
    } catch (const TextCaptureError& e) {
        EXPECT_EQ(e.kind(), TextCaptureError::Kind::accessibilityNotGranted);
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("TextCapture"), QStringLiteral("Accessibility capture requested without permission")));

    AccessibilityWindowCapture window(directoryWith(pid()));
    window.pointerPosition = [] { return windowCentre(); };
    EXPECT_EQ(awaitTask(window.captureWindowContentAsMarkdown(pid())), QString());
    EXPECT_TRUE(logs.contains(QStringLiteral("WindowCapture"), QStringLiteral("found no focused window for app=")));

    BrowserContentCapture browser(directoryWith(pid(), QStringLiteral("chromium")));
    EXPECT_EQ(awaitTask(browser.capture(pid(), false)), std::nullopt);

    // When the caller allows it, the clipboard way stands in (the source is
    // in front, so the copy may be sent).
    ApplicationDirectory front = directoryWith(pid());
    const qint32 sourcePid = pid();
    front.frontmostPid = [sourcePid] { return std::optional<qint32>(sourcePid); };
    TextCaptureManager withClipboard(
        AccessibilityCapture(front),
        ClipboardCapture([]() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("copied text"); },
                         front));
    const CapturedContext copied = awaitTask(withClipboard.captureSelectedText(pid(), true));
    EXPECT_EQ(copied.selectedText, QStringLiteral("copied text"));
    EXPECT_TRUE(copied.appName.has_value());

    // The application's name and its window's title need no accessibility
    // (the title is the one X11 holds); the page address does.
    AppContextCapture app(directoryWith(pid(), QStringLiteral("chromium")));
    EXPECT_EQ(awaitTask(app.capture(pid(), QStringLiteral("Capture Target"))),
              QStringLiteral("App: Capture Target\nWindow Title: %1").arg(QString::fromUtf8(CaptureTarget::windowTitle)));
}

} // namespace
