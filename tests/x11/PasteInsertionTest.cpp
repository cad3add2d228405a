/*
 * Runs PasteInsertion against real windows and programs on an X desktop. A typical test puts known
 * content on the clipboard, opens a target to take the focus, lets insertText run on the event
 * loop, and then checks three things: the reported result, the text that arrived and what the
 * clipboard holds afterwards. The clipboard, the focus and the held modifiers belong to the whole
 * X server, so every test sets up the clipboard content it relies on, and the fixture lets
 * modifiers go afterwards. Failure cases use a read-only field, a suspended clipboard owner, a
 * cancel or a newer copy.
 */
#include "DesktopTestSupport.h"

#include "Features/TextInsertion/PasteInsertion.h"
#include "Features/TextInsertion/PasteVerification.h"
#include "platform/x11/Clipboard.h"
#include "platform/x11/SyntheticKeys.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QFile>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace DesktopTest;

namespace {

// Makes a 24 by 16 picture with an 8 by 8 square in its corner, so that a shifted or blank image
// would not compare as equal.
QByteArray samplePng()
{
    QImage image(24, 16, QImage::Format_ARGB32);
    image.fill(QColor(20, 40, 200));
    // The painter is a temporary and ends with this statement; the image must not be saved while a
    // painter is still active on it.
    QPainter(&image).fillRect(2, 2, 8, 8, QColor(250, 200, 0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Compares decoded pixels instead of bytes, because a PNG that was decoded and encoded again may
// differ in its bytes and still be the same picture. The null check is needed since two unreadable
// inputs would otherwise count as equal; when only the right one is unreadable, the comparison
// itself gives false.
bool samePixels(const QByteArray& a, const QByteArray& b)
{
    const QImage left = QImage::fromData(a, "PNG");
    const QImage right = QImage::fromData(b, "PNG");
    return !left.isNull() && left.convertToFormat(QImage::Format_ARGB32) == right.convertToFormat(QImage::Format_ARGB32);
}

// Runs insertText to its end on the event loop.
PasteInsertionResult paste(PasteInsertion& insertion, const QString& text,
                           PasteInsertion::Options options = PasteInsertion::Options{})
{
    // Empty until the coroutine has finished, which is what the wait below looks for.
    std::optional<PasteInsertionResult> result;
    // The lambda needs a name and has to outlive the task: the coroutine reaches its captures
    // through the lambda object, which would be gone after the statement if it were called in
    // place.
    auto runner = [&]() -> QCoro::Task<void> { result = co_await insertion.insertText(text, options); };
    auto task = runner();
    waitUntil([&] { return result.has_value(); }, 20000ms);
    // When the wait runs out there is no value, and the caller gets a default-constructed result
    // instead of an exception.
    return result.value_or(PasteInsertionResult{});
}

// Shared by all tests here. GoogleTest calls TearDown even when SetUp skipped or failed, so
// TearDown asks for the desktop again before it runs xdotool. The release matters because a key
// pressed through xdotool stays down on the server after a test has stopped early, and would
// change the keys of the next test.
class PasteInsertionTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_DESKTOP(); }
    void TearDown() override
    {
        if (haveDesktop())
            xdotool({QStringLiteral("keyup"), QStringLiteral("alt"), QStringLiteral("shift"), QStringLiteral("ctrl")});
    }
};

// The dash, the check mark and the umlauts take several bytes each in UTF-8, so a paste that went
// through a narrower encoding would not match.
const QString kPasted = QStringLiteral("Pasted by Kelm — ✓ grüße");

// What the clipboard holds before the paste; it selects both the preparation and the checks of the
// test below.
enum class Before { text, image, richText, empty };

class PasteRestoresClipboard : public PasteInsertionTest, public ::testing::WithParamInterface<Before> {};

// The same paste is made over each kind of earlier content. The first switch prepares the
// clipboard, the middle part pastes and checks the field, and the second switch checks what came
// back.
TEST_P(PasteRestoresClipboard, TypesIntoTheFocusedApplication)
{
    // Made for every case, because both switches use it: once to fill the clipboard and once to
    // compare.
    const QByteArray image = samplePng();
    // Declared outside the switch so that the owner lives to the end of the test. An X selection
    // is served by its owner on request, so the content would be lost if the owner went at the end
    // of its case.
    std::unique_ptr<ClipboardOwner> richOwner;
    switch (GetParam()) {
    case Before::text:
        ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "previous clipboard"));
        break;
    case Before::image:
        ASSERT_TRUE(setForeignClipboard(QStringLiteral("image/png"), image));
        break;
    case Before::richText:
        richOwner = std::make_unique<ClipboardOwner>(QList<std::pair<QString, QByteArray>>{
            {QStringLiteral("text/plain"), "plain part"}, {QStringLiteral("text/html"), "<i>rich part</i>"}});
        ASSERT_TRUE(richOwner->isOwning());
        break;
    case Before::empty:
        clearClipboard();
        break;
    }

    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    PasteInsertion insertion;
    const PasteInsertionResult result = paste(insertion, kPasted);
    // The description is evaluated only when the assertion fails, so the error is not touched on
    // success.
    ASSERT_TRUE(result.succeeded()) << result.error->description().toStdString();
    // Checked apart from the result: the insertion reports on its own work, while the field has to
    // show that the text really got there.
    EXPECT_TRUE(target.waitForText(kPasted)) << target.text().toStdString();

    switch (GetParam()) {
    case Before::text:
        EXPECT_TRUE(result.clipboardRestored);
        EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("previous clipboard"));
        break;
    case Before::image:
        EXPECT_TRUE(result.clipboardRestored);
        EXPECT_TRUE(samePixels(clipboardAs(QStringLiteral("image/png")), image));
        // A text format still on offer here would mean that something of the pasted text was left
        // beside the image.
        EXPECT_FALSE(clipboardTargets().contains(QStringLiteral("UTF8_STRING")));
        break;
    case Before::richText:
        EXPECT_TRUE(result.clipboardRestored);
        // Both formats are read back, since restoring just the plain part would silently strip the
        // formatting from the user's copy.
        EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("plain part"));
        EXPECT_EQ(clipboardAs(QStringLiteral("text/html")), QByteArray("<i>rich part</i>"));
        break;
    case Before::empty:
        // Nothing to put back: the pasted text stays on the clipboard.
        EXPECT_FALSE(result.clipboardRestored);
        EXPECT_EQ(QString::fromUtf8(clipboardAs(QStringLiteral("UTF8_STRING"))), kPasted);
        break;
    }
}

// The last argument names each case, so a failure reads as ".../richText" instead of ".../2".
// GoogleTest requires these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Clipboards, PasteRestoresClipboard,
                         ::testing::Values(Before::text, Before::image, Before::richText, Before::empty),
                         [](const auto& info) {
                             switch (info.param) {
                             case Before::text: return "text";
                             case Before::image: return "image";
                             case Before::richText: return "richText";
                             case Before::empty: return "empty";
                             }
                             // No listed value gets here; the function still needs a return after
                             // the switch, as an enum can hold values outside its names.
                             return "unknown";
                         });

// With Alt still down, the paste keys would reach the window as Ctrl+Alt+V and paste nothing. The
// insertion therefore has to let the modifiers go before it presses its own.
TEST_F(PasteInsertionTest, ModifiersStillHeldFromTheShortcutAreReleasedFirst)
{
    // Table: the modifiers a shortcut may leave down when its handler runs.
    const QStringList heldSets{QStringLiteral("alt"), QStringLiteral("alt+shift"), QStringLiteral("super")};
    // Every round sets the clipboard and opens a new target, so text or focus from the round
    // before can't make a check pass.
    for (const QString& held : heldSets) {
        ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "kept"));
        PasteTarget target;
        ASSERT_TRUE(target.isReady());
        // Pressed after the target is ready, so the modifier is down when the insertion begins.
        ASSERT_TRUE(xdotool({QStringLiteral("keydown"), held}));
        PasteInsertion insertion;
        const PasteInsertionResult result = paste(insertion, QStringLiteral("plain ctrl v"));
        EXPECT_TRUE(result.succeeded()) << held.toStdString();
        EXPECT_TRUE(target.waitForText(QStringLiteral("plain ctrl v"))) << held.toStdString() << ": "
                                                                          << target.text().toStdString();
        // The insertion must not press the modifier again after the paste: if the user had let go
        // meanwhile, it would stay stuck.
        EXPECT_TRUE(SyntheticKeys::heldModifiers().isEmpty()) << "a modifier was pressed again";
        // Needed when the check above failed, because the loop goes on and the next set must start
        // with nothing held.
        xdotool({QStringLiteral("keyup"), held});
        EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("kept"));
    }
}

// Two separate PasteInsertion objects overlap here, so the order has to be kept across objects and
// not just inside one.
TEST_F(PasteInsertionTest, InsertionsRunOneAfterAnother)
{
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's text"));
    PasteTarget target;
    ASSERT_TRUE(target.isReady());

    PasteInsertion first, second;
    std::optional<PasteInsertionResult> a, b;
    auto runA = [&]() -> QCoro::Task<void> { a = co_await first.insertText(QStringLiteral("one ")); };
    auto runB = [&]() -> QCoro::Task<void> { b = co_await second.insertText(QStringLiteral("two")); };
    auto taskA = runA();
    // A QCoro task starts running when it is called, so the first insertion is already under way
    // and waiting when the second one starts.
    auto taskB = runB();
    ASSERT_TRUE(waitUntil([&] { return a && b; }, 20000ms));
    EXPECT_TRUE(a->succeeded());
    EXPECT_TRUE(b->succeeded());
    // The space at the end of "one " shows the order and that neither text was lost or pasted
    // twice.
    EXPECT_TRUE(target.waitForText(QStringLiteral("one two"))) << target.text().toStdString();
    // The second insertion did not take the first one's text for the user's.
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("the user's text"));
}

// A read-only field has the focus but never asks for the text. The insertion must notice that,
// report notTaken and still give the clipboard back.
TEST_F(PasteInsertionTest, TextNobodyTakesIsAFailureAndTheClipboardComesBack)
{
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "untouched"));
    PasteTarget target(PasteTarget::Options{.readOnly = true});
    ASSERT_TRUE(target.isReady());
    PasteInsertion insertion;
    const PasteInsertionResult result = paste(insertion, QStringLiteral("nowhere to go"));
    // Fatal on purpose: the lines after it read the error, which is there only on failure.
    ASSERT_FALSE(result.succeeded());
    EXPECT_EQ(result.error->kind, PasteInsertionError::Kind::notTaken);
    EXPECT_TRUE(result.error->description().startsWith(QStringLiteral("Could not paste")));
    EXPECT_TRUE(result.clipboardRestored);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("untouched"));
}

// A clipboard manager reads every text Kelm puts on the clipboard; that read
// is no paste. Only the fetch of the window in front counts.
TEST_F(PasteInsertionTest, WithAClipboardManagerRunningOnlyTheTargetsOwnFetchIsAPaste)
{
    // Declared first so that it keeps running through both halves: the paste nobody takes and the
    // one that the field takes.
    ClipboardManager manager;
    ASSERT_TRUE(manager.isRunning());
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "user text"));
    {
        PasteTarget target(PasteTarget::Options{.readOnly = true});
        ASSERT_TRUE(target.isReady());
        PasteInsertion insertion;
        const PasteInsertionResult result = paste(insertion, QStringLiteral("only the manager reads this"));
        // Without this check the test could pass for the wrong reason. If the manager had never
        // read the text, notTaken would be just the result of the test before this one.
        EXPECT_TRUE(manager.hasRead(QStringLiteral("only the manager reads this")))
            << "the manager did not read Kelm's text while it was on the clipboard";
        ASSERT_FALSE(result.succeeded());
        EXPECT_EQ(result.error->kind, PasteInsertionError::Kind::notTaken);
        EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("user text"));
    }
    // The scope above has ended the read-only target by now, so this editable one is the window
    // that gets the focus.
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    PasteInsertion insertion;
    const PasteInsertionResult result = paste(insertion, QStringLiteral("taken by the field"));
    ASSERT_TRUE(result.succeeded()) << result.error->description().toStdString();
    EXPECT_TRUE(target.waitForText(QStringLiteral("taken by the field"))) << target.text().toStdString();
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("user text"));
}

// Ctrl+V in a terminal is a control character; the terminal's own paste
// keys bring the text to the program running in it.
TEST_F(PasteInsertionTest, ATerminalGetsTheTextAndTheUsersClipboardAndHighlightComeBack)
{
    // Declared before the terminal and so destroyed after it; the directory is still there while
    // the terminal may write to it.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("line"));
    auto terminal = ForeignApp::xtermReadingLine(out);
    ASSERT_TRUE(terminal->isReady());
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "clipboard before"));
    // X keeps the highlighted text in a selection of its own, PRIMARY, apart from the clipboard.
    // Each gets different content, so the checks at the end can tell if one was restored into the
    // other.
    ASSERT_TRUE(setForeignPrimary("highlighted before"));

    PasteInsertion insertion;
    const PasteInsertionResult result = paste(insertion, QStringLiteral("echo pasted into xterm"));
    ASSERT_TRUE(result.succeeded()) << result.error->description().toStdString();
    // The pasted text has no line feed, so the program's read ends only with this key. The file
    // must then hold exactly the pasted line.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_TRUE(waitUntil([&] { return readFile(out) == QStringLiteral("echo pasted into xterm"); }))
        << readFile(out).toStdString();
    EXPECT_TRUE(result.clipboardRestored);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("clipboard before"));
    EXPECT_EQ(primaryAsText(), QByteArray("highlighted before"));
}

// A program that owns the clipboard and answers nothing (suspended): its
// content can't be saved, so the paste takes nothing from it and says why.
TEST_F(PasteInsertionTest, AClipboardOwnerThatDoesNotAnswerKeepsItsContentAndNothingIsPasted)
{
    ClipboardOwner owner({{QStringLiteral("text/plain"), "the suspended program's text"}});
    ASSERT_TRUE(owner.isOwning());
    // The field starts with known text, so even a partial paste would be seen at the end.
    PasteTarget target(PasteTarget::Options{.initialText = QStringLiteral("field text")});
    ASSERT_TRUE(target.isReady());
    // Suspended only once the target is ready, so that just the insertion meets an owner that
    // doesn't answer.
    owner.suspend();
    PasteInsertion insertion;
    const PasteInsertionResult result = paste(insertion, QStringLiteral("not without the user's clipboard"));
    // Resumed before the first assertion, because the clipboard check further down needs the owner
    // to answer again.
    owner.resume();
    ASSERT_FALSE(result.succeeded());
    EXPECT_EQ(result.error->kind, PasteInsertionError::Kind::clipboardUnreadable);
    EXPECT_TRUE(result.error->description().startsWith(QStringLiteral("Could not paste")));
    // If this process owned the clipboard now, it would have replaced content that it could not
    // save.
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("the suspended program's text"));
    // A check that nothing happened needs some time to pass first; a late paste would otherwise
    // arrive after it.
    spin(200ms);
    EXPECT_EQ(target.text(), QStringLiteral("field text"));
}

TEST_F(PasteInsertionTest, CancelRestoresTheClipboardAndSaysSo)
{
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "before cancel"));
    // A read-only field never fetches the text, which keeps the insertion waiting long enough to
    // be cancelled.
    PasteTarget target(PasteTarget::Options{.readOnly = true});
    ASSERT_TRUE(target.isReady());
    PasteInsertion insertion;
    std::optional<PasteInsertionResult> result;
    auto runner = [&]() -> QCoro::Task<void> { result = co_await insertion.insertText(QStringLiteral("x")); };
    auto task = runner();
    spin(50ms);
    // Makes sure that the cancel meets a running insertion. A result that was already there would
    // have some other cause.
    ASSERT_FALSE(result.has_value());
    insertion.cancel();
    // Much shorter than the 20 seconds given to a whole paste: a cancel has to end the wait, not
    // sit it out.
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 2000ms));
    ASSERT_FALSE(result->succeeded());
    EXPECT_EQ(result->error->kind, PasteInsertionError::Kind::cancelled);
    EXPECT_TRUE(result->clipboardRestored);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("before cancel"));
}

TEST_F(PasteInsertionTest, ANewerCopyDuringThePasteIsNotOverwritten)
{
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "old"));
    PasteTarget target(PasteTarget::Options{.readOnly = true});
    ASSERT_TRUE(target.isReady());
    PasteInsertion insertion;
    std::optional<PasteInsertionResult> result;
    auto runner = [&]() -> QCoro::Task<void> { result = co_await insertion.insertText(QStringLiteral("x")); };
    auto task = runner();
    // The user copies something else while Kelm waits for the fetch (its
    // text is on the clipboard then).
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "newer copy"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 5000ms));
    // False is the right answer here: putting "old" back would destroy what the user copied last.
    EXPECT_FALSE(result->clipboardRestored);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("newer copy"));
}

// mousepad (GTK) takes the text and replaces its selection. Its focused
// text may answer late or not at all (with Qt's GLib event dispatcher the
// replies of GTK programs waited out every read): a read that did not answer
// proves nothing, so the fetch is the verdict, the paste is reported as made
// and the user's clipboard is back.
TEST_F(PasteInsertionTest, AReplaceInMousepadIsReportedAsPastedAndTheClipboardComesBack)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mousepad")).isEmpty())
        GTEST_SKIP() << "mousepad is not installed (scripts/deps.sh installs it)";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("teh first line\nsecond line\n");
    }
    ForeignApp mousepad(QStringLiteral("mousepad"), {path});
    ASSERT_TRUE(mousepad.isReady());
    // On the accessibility bus, as a program the user has been working in
    // is: its focused text is read, or asked for and not answered.
    ASSERT_TRUE(waitUntil([&] {
        auto reading = PasteVerification::readFocusedText(qint32(mousepad.pid()), PasteInsertion::focusReadLimit);
        // Blocks this lambda but keeps the event loop turning, so the reply can arrive. The task
        // is moved in because it can't be copied.
        const FocusedTextState state = QCoro::waitFor(std::move(reading));
        return state.read || state.unanswered;
    }, 20000ms)) << "mousepad never showed its focused text on the accessibility bus";
    ASSERT_TRUE(setForeignClipboard(QStringLiteral("UTF8_STRING"), "the user's clipboard"));
    // Goes to the start of the text and selects to the end of the first line, without its line
    // feed. The selection is then exactly "teh first line", the same as replacedText below.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Home"), QStringLiteral("shift+End")}));

    PasteInsertion insertion;
    PasteInsertion::Options options;
    options.replaceSelection = true;
    options.replacedText = QStringLiteral("teh first line");
    const PasteInsertionResult result = paste(insertion, QStringLiteral("the first line"), options);
    EXPECT_TRUE(result.succeeded()) << result.error->description().toStdString();
    EXPECT_TRUE(result.clipboardRestored);
    EXPECT_EQ(clipboardAs(QStringLiteral("UTF8_STRING")), QByteArray("the user's clipboard"));
    // Saving makes the result readable from the file. Had the paste gone in beside the selection
    // instead of over it, "teh" would still be there and the comparison would fail.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")}));
    EXPECT_TRUE(waitUntil([&] { return readFile(path) == QStringLiteral("the first line\nsecond line\n"); }))
        << readFile(path).toStdString();
}

// An answer may hold terminal escape sequences. Pasted as they are, the end
// marker of a bracketed paste ends the paste early and the line feed after it
// runs the next line as a command (qterminal). In a terminal the text arrives
// with the sequences taken out: the shell holds the lines until the user
// presses Return.
struct TerminalCase {
    // Looked up on the PATH, and also used as the label in failure messages.
    const char* program;
    QStringList args; // the shell command follows
};

TEST_F(PasteInsertionTest, EscapeSequencesInAPasteIntoATerminalNeverRunALine)
{
    // The shell command goes in as one argument after -e. The server is disabled for the second
    // terminal so that this process runs the window itself and sees the environment set below.
    const TerminalCase terminals[] = {
        {"qterminal", {QStringLiteral("-e")}},
        {"xfce4-terminal", {QStringLiteral("--disable-server"), QStringLiteral("-e")}},
    };
    for (const TerminalCase& terminal : terminals) {
        SCOPED_TRACE(terminal.program);
        if (QStandardPaths::findExecutable(QString::fromLatin1(terminal.program)).isEmpty()) {
            // Recorded as a failure, not a skip, and the loop goes on so that the other terminal
            // is still tested.
            ADD_FAILURE() << terminal.program << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        QTemporaryDir dir;
        // A configuration of its own: no settings of an earlier run, no
        // question before a paste of several lines.
        const QString config = dir.filePath(QStringLiteral("config"));
        // Opening a file for writing doesn't create its directory, so the path has to exist first.
        QDir().mkpath(config + QStringLiteral("/qterminal.org"));
        {
            QFile ini(config + QStringLiteral("/qterminal.org/qterminal.ini"));
            ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
            ini.write("[General]\nConfirmMultilinePaste=false\nAskOnExit=false\n");
        }
        // The shell creates this file through PROMPT_COMMAND to signal that it has come to a
        // prompt. INJECTED, by contrast, appears only if the second pasted line is run.
        const QString ready = dir.filePath(QStringLiteral("ready"));
        const QString injected = dir.filePath(QStringLiteral("INJECTED"));
        const QString rc = dir.filePath(QStringLiteral("rc"));
        {
            QFile file(rc);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Written as the first prompt comes: readline asks for bracketed
            // paste when it starts reading a line.
            file.write(QStringLiteral("PS1='$ '\nPROMPT_COMMAND=\": > '%1'\"\n").arg(ready).toUtf8());
        }
        const QByteArray configBefore = qgetenv("XDG_CONFIG_HOME");
        // A child process inherits the environment of its parent, so the variable is changed here,
        // just around the start of the terminal.
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        // Keeps the user's own shell and readline settings out, since they could turn bracketed
        // paste off or change the prompt. The shell reads just the rc file written above.
        const QString shell = QStringLiteral("env INPUTRC=/dev/null bash --noprofile --rcfile %1 -i").arg(rc);
        ForeignApp app(QString::fromLatin1(terminal.program), terminal.args + QStringList{shell});
        qputenv("XDG_CONFIG_HOME", configBefore);
        ASSERT_TRUE(app.isReady());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }, 20000ms)) << "the shell did not start";
        // PROMPT_COMMAND runs before the prompt is shown, so the file can exist slightly before
        // readline is reading. The pause covers that gap.
        spin(500ms);

        const QString esc(QChar(0x1b));
        // Pasted raw, this would end the bracketed paste right after "echo one"; the line feed
        // would run that line, and the next one would run touch and create INJECTED. With the
        // sequence taken out, both lines wait at the prompt.
        const QString answer = QStringLiteral("echo one") + esc + QStringLiteral("[201~\ntouch ") + injected
            + QStringLiteral("\n");
        PasteInsertion insertion;
        const PasteInsertionResult result = paste(insertion, answer);
        ASSERT_TRUE(result.succeeded()) << result.error->description().toStdString();
        // Gives a wrongly started touch time to create its file, as the next check passes whenever
        // the file is missing.
        spin(1500ms);
        EXPECT_FALSE(QFile::exists(injected)) << "a line of the paste ran without Return";
        // The lines did arrive: Return runs them.
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        // The counterpart of the check above: the same file must appear after Return, which proves
        // that the lines were held by the shell and not lost on the way.
        EXPECT_TRUE(waitUntil([&] { return QFile::exists(injected); }, 5000ms)) << "the pasted lines never arrived";
    }
}

} // namespace
