/*
 * Runs the X11 clipboard layer against real programs on the test desktop, with Kelm reading,
 * replacing and restoring what another process holds. Most tests follow one path: a helper process
 * or Qt's clipboard takes the selection, the code under test acts, and a separate program reads
 * the result back. Coroutine calls are driven to their end by await(), which spins the event loop.
 * The change and fetch counters belong to one shared monitor, so a test reads a baseline before it
 * acts and compares against that.
 */
#include "DesktopTestSupport.h"

#include "platform/x11/Clipboard.h"
#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/X11Connection.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QWidget>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

using namespace DesktopTest;

namespace {

// Mixes transparent, opaque and half-transparent pixels, so a lost or flattened alpha channel
// shows in the comparison. The two rectangles overlap in columns 15 to 22 and rows 10 to 13, where
// the second is blended over the first.
QImage sampleImage()
{
    QImage image(37, 23, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(3, 4, 20, 10, QColor(200, 30, 40));
    painter.fillRect(15, 10, 18, 9, QColor(10, 180, 90, 128));
    return image;
}

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Compares pixels rather than PNG bytes, because the same picture can be encoded in more than one
// way. Both sides are converted to ARGB32 first, since the decoder may pick another pixel format.
// Empty or undecodable bytes give a null image and so count as different.
bool sameImage(const QByteArray& pngBytes, const QImage& expected)
{
    const QImage actual = QImage::fromData(pngBytes, "PNG");
    return !actual.isNull()
        && actual.convertToFormat(QImage::Format_ARGB32) == expected.convertToFormat(QImage::Format_ARGB32);
}

// Drives a coroutine to its end on the event loop.
template <typename T>
T await(QCoro::Task<T> task)
{
    // An empty optional means the coroutine has not finished. If it is still empty after 30
    // seconds the caller gets T{}, so T must be default-constructible, and a timed-out bool reads
    // as false.
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<void> { result = co_await std::move(task); };
    // A QCoro task starts running at once, up to its first suspension; the loop below lets it go
    // on from there.
    auto started = runner();
    waitUntil([&] { return result.has_value(); }, 30000ms);
    return result.value_or(T{});
}

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        ClipboardMonitor::shared(); // counting starts now
    }
};

TEST_F(ClipboardTest, SnapshotOfAnotherProgramsClipboardRestoresEveryFormat)
{
    // The two file lists differ in line endings and in the leading "copy" line, and one path holds
    // an escaped space. Comparing them byte for byte later shows whether any format was rewritten
    // or derived from another.
    const QByteArray html = "<p>Hello <b>rich</b> world</p>";
    const QByteArray uris = "file:///tmp/a%20b.txt\r\nfile:///tmp/c.txt\r\n";
    const QByteArray gnomeFiles = "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c.txt";
    const QImage image = sampleImage();
    ClipboardOwner owner({{QStringLiteral("text/plain"), QByteArray("Hello rich world")},
                          {QStringLiteral("text/html"), html},
                          {QStringLiteral("text/uri-list"), uris},
                          {QStringLiteral("x-special/gnome-copied-files"), gnomeFiles},
                          {QStringLiteral("image/png"), png(image)}});
    ASSERT_TRUE(owner.isOwning());

    const ClipboardSnapshot saved = ClipboardSnapshot::capture();
    EXPECT_EQ(saved.text(), QStringLiteral("Hello rich world"));
    EXPECT_FALSE(saved.image().isNull());

    // Taking the clipboard away from the owner first matters: otherwise the reads below could be
    // answered by the original program even if restore() did nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    ASSERT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("something else"));

    saved.restore();
    // Read back by another program, format by format.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("Hello rich world"));
    EXPECT_EQ(clipboardAs(QStringLiteral("text/html")), html);
    EXPECT_EQ(clipboardAs(QStringLiteral("text/uri-list")), uris);
    EXPECT_EQ(clipboardAs(QStringLiteral("x-special/gnome-copied-files")), gnomeFiles);
    EXPECT_TRUE(sameImage(clipboardAs(QStringLiteral("image/png")), image));
}

TEST_F(ClipboardTest, EmptySnapshotClearsTheClipboard)
{
    clearClipboard();
    const ClipboardSnapshot saved = ClipboardSnapshot::capture();
    EXPECT_TRUE(saved.isEmpty());
    // Gives restore() something to remove, so that an empty snapshot treated as "nothing to do"
    // would fail here.
    QGuiApplication::clipboard()->setText(QStringLiteral("temporary"));
    saved.restore();
    EXPECT_TRUE(waitUntil([] { return clipboardTargets().isEmpty(); }, 2000ms));
}

TEST_F(ClipboardTest, ChangeCountFollowsOtherProgramsAndWaitTimesOut)
{
    ClipboardMonitor& monitor = ClipboardMonitor::shared();
    const quint64 before = monitor.changeCount();
    // Nothing changes: the wait gives up.
    EXPECT_FALSE(await(monitor.waitForChange(before, 150ms)));

    bool changed = false;
    // The wait is measured from the count in "before", not from the moment of the call, so a
    // change that came in between would also end it.
    auto waiter = [&]() -> QCoro::Task<void> { changed = co_await monitor.waitForChange(before, 5000ms); };
    // Started before the other program takes the clipboard, so the wait is already pending when
    // the change arrives.
    auto task = waiter();
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "from xclip"));
    EXPECT_TRUE(waitUntil([&] { return changed; }));
    EXPECT_GT(monitor.changeCount(), before);
}

TEST_F(ClipboardTest, FetchesOfKelmsContentAreCountedWithTheirSelectionAndRequestor)
{
    ClipboardMonitor& monitor = ClipboardMonitor::shared();
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("served"));
    // The primary selection gets its own text, so the two fetches can be told apart by content as
    // well as by mode.
    clipboard->setText(QStringLiteral("highlighted"), QClipboard::Selection);
    const quint64 before = monitor.fetchCount();
    // Listing the formats is not a fetch.
    clipboardTargets();
    EXPECT_EQ(monitor.fetchCount(), before);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("served"));
    EXPECT_EQ(primaryAsText(), QByteArray("highlighted"));
    // Two reads, one from each selection, make exactly two fetches. The list below is indexed on
    // the strength of this.
    ASSERT_EQ(monitor.fetchCount(), before + 2);
    const QList<SelectionFetch> fetches = monitor.fetchesSince(before);
    ASSERT_EQ(fetches.size(), 2);
    EXPECT_EQ(fetches[0].mode, QClipboard::Clipboard);
    EXPECT_EQ(fetches[1].mode, QClipboard::Selection);
    // Each came from a window of another program (xclip), not of Kelm.
    QWidget own;
    // Asking for winId() makes Qt create the native window, which gives the client comparison a
    // window of Kelm's own.
    own.winId();
    for (const SelectionFetch& fetch : fetches) {
        EXPECT_NE(fetch.requestor, 0u);
        EXPECT_FALSE(X11::sameClient(fetch.requestor, X11::Window(own.winId())));
    }
    // A baseline equal to the current count leaves nothing newer to report.
    EXPECT_TRUE(monitor.fetchesSince(before + 2).isEmpty());
    clipboard->clear(QClipboard::Selection);
}

TEST_F(ClipboardTest, TurnsAreGrantedOneAtATimeInOrder)
{
    QStringList events;
    // The name is taken by value so that it lives in the coroutine's frame; a reference to the
    // caller's temporary would dangle after the first suspension.
    auto borrower = [&](QString name, std::chrono::milliseconds hold) -> QCoro::Task<void> {
        // The turn is a local of the coroutine, so it lasts through the sleep and ends with the
        // body, after "out" has been noted.
        ClipboardTurn turn = co_await ClipboardTurn::acquire();
        events << name + QStringLiteral(" in");
        co_await QCoro::sleepFor(hold);
        events << name + QStringLiteral(" out");
    };
    // The first borrower holds longest, so b and c both ask while a still has the turn.
    // Overlapping turns would put "b in" before "a out".
    auto a = borrower(QStringLiteral("a"), 60ms);
    auto b = borrower(QStringLiteral("b"), 10ms);
    auto c = borrower(QStringLiteral("c"), 10ms);
    ASSERT_TRUE(waitUntil([&] { return events.size() == 6; }));
    EXPECT_EQ(events, (QStringList{QStringLiteral("a in"), QStringLiteral("a out"), QStringLiteral("b in"),
                                   QStringLiteral("b out"), QStringLiteral("c in"), QStringLiteral("c out")}));
    EXPECT_FALSE(ClipboardTurn::isBusy());
}

TEST_F(ClipboardTest, SyntheticCopyTakesTheSelectionOfTheFocusedApplication)
{
    PasteTarget target(PasteTarget::Options{.initialText = QStringLiteral("selected words")});
    ASSERT_TRUE(target.isReady());
    ClipboardMonitor& monitor = ClipboardMonitor::shared();
    // Read before the keys are sent, since the application may answer the copy before the wait
    // begins.
    const quint64 before = monitor.changeCount();
    // Alt still held from a shortcut must not turn this into Ctrl+Alt+C.
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("alt")}));
    const SyntheticKeys::Result result = SyntheticKeys::send(SyntheticKeys::Chord::copy);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(SyntheticKeys::heldModifiers().isEmpty());
    EXPECT_TRUE(await(monitor.waitForChange(before, 3000ms)));
    // The change count only says that the clipboard changed; this checks that it now holds the
    // selected words.
    EXPECT_TRUE(waitUntil([] { return clipboardAs(QStringLiteral("UTF8_STRING")) == "selected words"; }));
    xdotool({QStringLiteral("keyup"), QStringLiteral("alt")});
}

} // namespace

namespace {

// Who holds the clipboard, and whether it answers, is told without the
// interface waiting on a program that answers nothing: a suspended owner is
// "silent" within the limit, its content unread and untouched.
TEST(ClipboardOwnerProbe, TellsAnOwnerThatDoesNotAnswerFromOneThatDoes)
{
    REQUIRE_DESKTOP();
    QClipboard* clipboard = QGuiApplication::clipboard();

    clearClipboard();
    EXPECT_EQ(await(probeClipboardOwner(QClipboard::Clipboard, clipboardAnswerLimit)), ClipboardOwnerState::none);

    clipboard->setText(QStringLiteral("Kelm's own"));
    // Kelm's own clipboard is told apart as self rather than reported as an owner that answers.
    EXPECT_EQ(await(probeClipboardOwner(QClipboard::Clipboard, clipboardAnswerLimit)), ClipboardOwnerState::self);

    ClipboardOwner owner({{QStringLiteral("text/plain"), "held by a program"}});
    ASSERT_TRUE(owner.isOwning());
    EXPECT_EQ(await(probeClipboardOwner(QClipboard::Clipboard, clipboardAnswerLimit)), ClipboardOwnerState::answers);
    const ClipboardTextRead answered = await(readClipboardText());
    EXPECT_TRUE(answered.readable);
    EXPECT_EQ(answered.text, QStringLiteral("held by a program"));

    owner.suspend();
    EXPECT_EQ(await(probeClipboardOwner(QClipboard::Clipboard, clipboardAnswerLimit)), ClipboardOwnerState::silent);
    const ClipboardTextRead silent = await(readClipboardText());
    EXPECT_FALSE(silent.readable);
    // No value, rather than an empty string, keeps "could not be read" apart from "holds no text".
    EXPECT_FALSE(silent.text.has_value());
    // No snapshot at all is returned here. An empty one would be harmful, because restoring it
    // clears the clipboard.
    EXPECT_FALSE(await(ClipboardSnapshot::captureAnswered()).has_value());
    // The owner has to run again before the read below, which it must answer itself.
    owner.resume();
    // Still the owner's: nothing took the clipboard from it.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("held by a program"));
    // The same call now succeeds, so the earlier refusal came from the suspended owner and not
    // from its content.
    EXPECT_TRUE(await(ClipboardSnapshot::captureAnswered()).has_value());
}

} // namespace
