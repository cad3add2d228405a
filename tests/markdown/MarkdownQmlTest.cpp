// The Markdown views in a real window under the test session's X server:
// nothing is fetched, Copy copies the raw code, links go through the policy,
// code scrolls sideways and its numbers stay level with its lines. Takes the
// picture markdown-sample.png of a rendered sample (TestPictures).
#include "Features/Markdown/LazyColumn.h"
#include "Features/Markdown/MarkdownBlock.h"
#include "Features/Markdown/MarkdownQml.h"
#include "Features/Markdown/SymbolIcons.h"
#include "support/TestPictures.h"

#include <QClipboard>
#include <QAbstractItemModel>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Every request the QML engine makes over the network is written down and
// sent nowhere.
struct NetworkLog {
    // Held for writing and for reading the list, as a QML engine may create and use network
    // managers on threads of its own.
    QMutex mutex;
    QList<QUrl> urls;
};
// One log for the whole process, made at the first call. Nothing empties it between tests, so a
// request made during an earlier test in the same process is still in the list when a later one
// looks.
NetworkLog& networkLog()
{
    static NetworkLog log;
    return log;
}

class RecordingNetworkAccessManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    // The wanted address goes into the log, and the base class gets a fresh request for a loopback
    // port in its place. The caller still needs a real reply object to wait on, so returning null
    // is no option; operation and body are passed on unchanged.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override
    {
        {
            // The inner scope lets the lock go before the base class runs, so the log is not held
            // while Qt sets up the reply.
            QMutexLocker lock(&networkLog().mutex);
            networkLog().urls.append(request.url());
        }
        return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:1/"))), data);
    }
};

class RecordingFactory : public QQmlNetworkAccessManagerFactory {
public:
    // The manager belongs to the parent the engine passes in, which deletes it; the factory keeps
    // no pointer to it.
    QNetworkAccessManager* create(QObject* parent) override { return new RecordingNetworkAccessManager(parent); }
};

// Records what the desktop would have been asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the name "open" given in SetUp, so it must remain a slot
    // taking one QUrl. Renaming it would still compile, and the clicked links would simply not be
    // recorded.
    void open(const QUrl& url) { opened.append(url); }
};

// Several tests lean on details of this text: the link's words and address, the image address that
// must not be requested, and a single fenced block of four lines (one of them blank, one too long
// for the view). With a second code block, find("codeText") could return the wrong one.
const char* const kSampleMarkdown = R"md(## Markdown sample

Inline `code`, **bold**, *italic*, ~~struck~~ and a [link to example.com](https://example.com/docs).
An image is never loaded: ![the chart](https://images.example.invalid/chart.png). Raw <b>HTML</b> stays text.

- [x] Parse with cmark-gfm
- [ ] Stream into the bubble
  - nested bullet
1. first
2. second

> A quote with `inline code`.

| Feature | Status | Cost |
|:--------|:------:|-----:|
| Tables  | done   | 1.00 |
| Links   | http, https, mailto | 0.25 |

```python
def greet(name):
	return f"Hello, {name}!"  # a long line that does not wrap but scrolls sideways inside its block ............

print(greet("Kelm"))
```

---
)md";

// The inside of the sample's fenced block, character for character: the tab and the blank line are
// kept, while the fences, the language word and the last line break are left out. An edit to the
// block in kSampleMarkdown has to be repeated here.
const char* const kSampleRaw =
    "def greet(name):\n\treturn f\"Hello, {name}!\"  # a long line that does not wrap but scrolls sideways inside its block ............\n\nprint(greet(\"Kelm\"))";

// The root's "markdown" alias is what the tests set to change the text, and the object names are
// what find() looks for. The second box holds eight placeholders, a number the chip test counts
// on.
const char* const kSceneQml = R"qml(
import QtQuick
import "qrc:/Features/Markdown"

Window {
    id: window
    width: 760
    height: Math.ceil(content.height + 40)
    color: "#ffffff"
    property alias markdown: md.content

    Column {
        id: content
        x: 20; y: 20
        width: 720
        spacing: 16

        Rectangle {
            width: parent.width
            height: md.height + 16
            radius: 10
            color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
            MarkdownContent {
                id: md
                objectName: "markdown"
                x: 12; y: 8
                width: parent.width - 24
                font.pixelSize: 14
                font.family: "DejaVu Sans"
            }
        }

        Rectangle {
            width: chips.implicitWidth + 24
            height: chips.height + 16
            radius: 10
            color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
            VariableAwareText {
                id: chips
                objectName: "variables"
                x: 12; y: 8
                width: Math.min(implicitWidth, 696)
                font.pixelSize: 14
                font.family: "DejaVu Sans"
                text: "Translate {{selectedText}} using {{clipboardContent}} and {{screenshot}}, {{ocr}},\n{{windowContent}}, {{currentDate}}, {{transcript}} or {{appContext}}."
            }
        }
    }
}
)qml";

// Gives each test its own engine and window with the sample already laid out. URL handlers are
// shared by the whole process, so SetUp installs them and TearDown takes them away again.
class MarkdownQml : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to
        // cope with a window and an engine that were never made.
        if (!qEnvironmentVariableIsSet("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        registerMarkdownQmlTypes();
        engine = std::make_unique<QQmlEngine>();
        // Set before any component is created, because a network manager the engine has already
        // made would not be replaced. The engine does not own the factory, which therefore has to
        // outlive it.
        engine->setNetworkAccessManagerFactory(&factory);
        // With a handler in place, Qt hands URLs of that scheme to the recorder instead of
        // starting a browser or mail program. The three schemes are the ones the link policy lets
        // through.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &recorder, "open");

        QQmlComponent component(engine.get());
        // The scene comes from the string; the URL serves as its base address for relative names
        // and as the file name in error messages.
        component.setData(kSceneQml, QUrl(QStringLiteral("qrc:/tests/markdown/Scene.qml")));
        QObject* object = component.create();
        ASSERT_TRUE(object) << component.errorString().toStdString();
        window.reset(qobject_cast<QQuickWindow*>(object));
        ASSERT_TRUE(window);
        window->setProperty("markdown", QString::fromUtf8(kSampleMarkdown));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The blocks' rows are made over the first frames and the symbols
        // from the provider arrive asynchronously: wait for both.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            if (!find("codeText"))
                return false;
            for (QQuickItem* item : allItems()) {
                // The class is asked for by name because QQuickImageBase lives in Qt's private
                // headers. An image that failed to load does not hold up the wait, as it is no
                // longer loading.
                if (item->inherits("QQuickImageBase") && item->property("status").toInt() == 2) // Loading
                    return false;
            }
            return true;
        }, 20000)) << "the sample was not made in full";
    }

    void TearDown() override
    {
        // The handlers point at the recorder, a member of this fixture, so they have to go before
        // it is destroyed; a later openUrl() would otherwise call into a dead object.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
        // The window's items and bindings belong to the engine's QML context, so the window goes
        // first and the engine after it.
        window.reset();
        engine.reset();
    }

    // Every item of the scene, walking the visual tree (delegates and loaded
    // items are not all QObject children of the window).
    QList<QQuickItem*> allItems() const
    {
        // Taking from the front and adding children at the back walks the tree level by level: a
        // parent comes before its children, and items near the root come before deeper ones.
        QList<QQuickItem*> out;
        QList<QQuickItem*> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            out.append(item);
            pending += item->childItems();
        }
        return out;
    }

    // Returns the first match in the order of allItems(), or null. Rows can be remade when the
    // text changes or the view scrolls, so look the item up again afterwards rather than keeping
    // the pointer.
    QQuickItem* find(const char* objectName) const
    {
        for (QQuickItem* item : allItems()) {
            if (item->objectName() == QLatin1String(objectName))
                return item;
        }
        return nullptr;
    }

    // The TextEdit whose plain text contains `needle`.
    QQuickItem* textEditContaining(const QString& needle) const
    {
        for (QQuickItem* item : allItems()) {
            if (!item->inherits("QQuickTextEdit"))
                continue;
            QString plain;
            const int length = item->property("length").toInt();
            // getText() gives the characters as read, whereas the text property of a rich text
            // edit holds markup that could split the needle with tags.
            QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0), Q_ARG(int, length));
            if (plain.contains(needle))
                return item;
        }
        return nullptr;
    }

    // Takes the cursor positions before the first and after the last character and goes halfway
    // between them: left edges at 100 and 240 give x = 170. The height comes from the first
    // rectangle alone, so the text has to stand on one line. The result is in scene coordinates,
    // as mouseClick() on the window expects.
    QPoint centreOfTextAt(QQuickItem* edit, int position, int length) const
    {
        QRectF first, last;
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, position));
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, last), Q_ARG(int, position + length));
        const QPointF local((first.left() + last.left()) / 2, first.center().y());
        return edit->mapToScene(local).toPoint();
    }

    // Members are destroyed in reverse order: window, engine, recorder, factory. Keep this order,
    // so that the engine is gone before the factory it points to.
    RecordingFactory factory;
    UrlRecorder recorder;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
};

TEST_F(MarkdownQml, RendersTheSampleAndWritesItsPicture)
{
    QQuickItem* markdown = find("markdown");
    ASSERT_TRUE(markdown);
    // Lower bounds rather than exact values, since heights follow the font metrics of the machine.
    EXPECT_GE(markdown->property("blockCount").toInt(), 10);
    EXPECT_GT(markdown->height(), 300);

    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(TestPictures::path(QStringLiteral("markdown-sample.png"))));
}

TEST_F(MarkdownQml, NothingIsFetchedForImagesOrRawHtml)
{
    // SetUp has already waited for loading images; this leaves time for a request that starts
    // late. The message below reads the first URL only when the check fails, so it does not touch
    // an empty list.
    QTest::qWait(200);
    QMutexLocker lock(&networkLog().mutex);
    EXPECT_TRUE(networkLog().urls.isEmpty()) << networkLog().urls.first().toString().toStdString();
}

TEST_F(MarkdownQml, ChipsDrawTheirSymbolsInTheAccentColour)
{
    // The views put the symbol provider in place themselves.
    EXPECT_TRUE(engine->imageProvider(QLatin1String(SymbolIcons::kProviderId)));

    QQuickItem* chips = find("variables");
    ASSERT_TRUE(chips);
    auto* edit = chips->property("textEdit").value<QQuickItem*>();
    ASSERT_TRUE(edit);
    const QColor accent = chips->property("accentColor").value<QColor>();
    QString plain;
    QMetaObject::invokeMethod(edit, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                              Q_ARG(int, edit->property("length").toInt()));
    // In Qt's text documents an inline image takes up one object replacement character, so the
    // eight placeholders of the scene give eight of them, and their positions tell where to look
    // for the symbols.
    ASSERT_EQ(plain.count(QChar::ObjectReplacementCharacter), 8);   // one symbol per chip

    const QImage image = window->grabWindow();
    // The grabbed image is in device pixels, while item coordinates are logical ones. At a ratio
    // of 2, a symbol from x = 50 to 60 is looked for in pixel columns 100 to 119.
    const qreal dpr = window->effectiveDevicePixelRatio();
    for (qsizetype at = plain.indexOf(QChar::ObjectReplacementCharacter); at >= 0;
         at = plain.indexOf(QChar::ObjectReplacementCharacter, at + 1)) {
        QRectF cursor;
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, cursor), Q_ARG(int, int(at)));
        // A strip ten logical pixels wide, starting at the cursor in front of the symbol and as
        // high as the line. It is mapped to the scene because the image shows the whole window.
        const QRectF icon = edit->mapRectToScene(QRectF(cursor.left(), cursor.top(), 10, cursor.height()));
        int tinted = 0;
        for (int y = int(icon.top() * dpr); y < int(icon.bottom() * dpr); ++y) {
            for (int x = int(icon.left() * dpr); x < int(icon.right() * dpr); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The differences of the three channels are added up, which lets softened edges
                // count: 20 + 30 + 30 = 80 is near enough, 30 + 30 + 30 = 90 is not. Five such
                // pixels are enough for a symbol to count as drawn.
                if (qAbs(c.red() - accent.red()) + qAbs(c.green() - accent.green()) + qAbs(c.blue() - accent.blue()) < 90)
                    ++tinted;
            }
        }
        EXPECT_GT(tinted, 4) << "no symbol drawn at character " << at;
    }
}

TEST_F(MarkdownQml, CopyPutsOnlyTheRawCodeOnTheClipboard)
{
    // A known other text goes in first, so that code left on the clipboard by an earlier run
    // cannot pass for a working button.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QQuickItem* button = find("copyButton");
    ASSERT_TRUE(button);
    const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre);
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QString::fromUtf8(kSampleRaw), 2000);
}

TEST_F(MarkdownQml, LineNumbersStayLevelWithTheCode)
{
    QQuickItem* code = find("codeText");
    ASSERT_TRUE(code);
    QQuickItem* numbers = nullptr;
    // The numbers have no object name of their own; they are found as the other text edit under
    // the code's parent. Moving either of them into a different item breaks this search.
    for (QQuickItem* sibling : code->parentItem()->childItems()) {
        if (sibling != code && sibling->inherits("QQuickTextEdit"))
            numbers = sibling;
    }
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->property("lineCount").toInt(), 4);
    EXPECT_EQ(code->property("lineCount").toInt(), 4);
    // Equal heights for an equal number of lines mean equal line spacing.
    EXPECT_DOUBLE_EQ(numbers->property("contentHeight").toReal(), code->property("contentHeight").toReal());
    // Each number sits on its line: compare the tops of the last line.
    QRectF numberRect, codeRect;
    // The position after the last character lies on the last line, where a small difference in
    // line height has added up the most and is easiest to see.
    QMetaObject::invokeMethod(numbers, "positionToRectangle", Q_RETURN_ARG(QRectF, numberRect),
                              Q_ARG(int, numbers->property("length").toInt()));
    QMetaObject::invokeMethod(code, "positionToRectangle", Q_RETURN_ARG(QRectF, codeRect),
                              Q_ARG(int, code->property("length").toInt()));
    EXPECT_DOUBLE_EQ(numbers->mapToScene(numberRect.topLeft()).y(), code->mapToScene(codeRect.topLeft()).y());
}

TEST_F(MarkdownQml, LongCodeLineScrollsSidewaysInsteadOfWrapping)
{
    QQuickItem* scroll = find("codeScroll");
    QQuickItem* code = find("codeText");
    ASSERT_TRUE(scroll && code);
    // Without content wider than the view there would be nothing to scroll, and the wheel check
    // below would prove nothing.
    EXPECT_GT(scroll->property("contentWidth").toReal(), scroll->width());
    EXPECT_EQ(code->property("lineCount").toInt(), 4);   // not wrapped

    const QPointF centre = scroll->mapToScene(QPointF(scroll->width() / 2, scroll->height() / 2));
    // The pixel delta is empty, as from a plain mouse wheel, and the angle of -240 is two notches
    // of 120 along x. The view may move over later frames, hence the wait on contentX instead of a
    // direct check.
    QWheelEvent wheel(centre, window->mapToGlobal(centre), QPoint(), QPoint(-240, 0), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(window.get(), &wheel);
    QTRY_VERIFY_WITH_TIMEOUT(scroll->property("contentX").toReal() > 0, 2000);

    // A vertical turn of the wheel is left to whatever scrolls the transcript.
    QWheelEvent vertical(centre, window->mapToGlobal(centre), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
    // Starts out as not accepted, so if it is accepted after delivery, an item in the window has
    // taken it.
    vertical.setAccepted(false);
    QGuiApplication::sendEvent(window.get(), &vertical);
    EXPECT_FALSE(vertical.isAccepted());
}

TEST_F(MarkdownQml, ALongCodeBlockRendersInPartsWhetherStoredOrStreamed)
{
    QString code;
    for (int i = 0; i < 3000; ++i)
        code += QStringLiteral("line %1\n").arg(i);
    const QString stored = QStringLiteral("```\n") + code + QStringLiteral("```");
    QQuickItem* markdown = find("markdown");
    ASSERT_TRUE(markdown);
    // The model is reached through the view's property and the roles are found by name, so the
    // test reads the rows the view itself draws from.
    auto* model = qobject_cast<QAbstractItemModel*>(markdown->property("blockModel").value<QObject*>());
    ASSERT_TRUE(model);
    auto partsOf = [&] {
        QStringList parts;
        for (int row = 0; row < model->rowCount(); ++row)
            parts.append(model->data(model->index(row, 0), model->roleNames().key("code")).toString());
        return parts;
    };

    window->setProperty("markdown", stored);
    // A long text is read in slices, one per turn of the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(model->property("caughtUp").toBool(), 2000);
    const QStringList storedParts = partsOf();
    ASSERT_EQ(storedParts.size(), 30) << "a hundred lines a part";
    // A part leaves out the line break it ends at, so joining with one restores the block; only
    // the break after the last line is missing, which chopped(1) takes off the expected text.
    EXPECT_EQ(storedParts.join(QLatin1Char('\n')), code.chopped(1));
    QString whole;
    QMetaObject::invokeMethod(model, "codeAt", Q_RETURN_ARG(QString, whole), Q_ARG(int, 17));
    EXPECT_EQ(whole, code.chopped(1)) << "Copy takes the whole block from any part";

    // The first part on screen: the header, the first hundred lines, numbered from 1.
    QTRY_VERIFY_WITH_TIMEOUT(find("codeText"), 2000);
    QQuickItem* text = find("codeText");
    EXPECT_EQ(text->property("lineCount").toInt(), 100);
    QQuickItem* numbers = textEditContaining(QStringLiteral("100"));
    ASSERT_TRUE(numbers);

    // The same block arriving in pieces ends up the same.
    window->setProperty("markdown", QString());
    // Steps of 997 characters cut in the middle of lines. The loop begins with an empty text and
    // stops short of the full length, so the whole text is set once more after it.
    for (qsizetype end = 0; end < stored.size(); end += 997)
        window->setProperty("markdown", stored.left(end));
    window->setProperty("markdown", stored);
    QTRY_VERIFY_WITH_TIMEOUT(model->property("caughtUp").toBool(), 2000);
    EXPECT_EQ(partsOf(), storedParts);
    // Row 29 is the thirtieth part, with 29 x 100 = 2900 lines before it, so its numbering begins
    // at 2901.
    EXPECT_EQ(model->data(model->index(29, 0), model->roleNames().key("firstLine")).toInt(), 2901);
}

namespace {

// A long answer in a scrolling view, as the chat windows have it (not shown
// yet; its "markdown" property is the text).
struct ScrollingMarkdown {
    // Owns the whole scene. The three pointers below lead into it and are valid only as long as it
    // lives; they stay null if the scene could not be made.
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* markdown = nullptr;
    QQuickItem* flick = nullptr;
    QQuickItem* rows = nullptr;   // the LazyColumn
    std::string error;
};

// The caller's engine has to outlive the returned window. Callers check rows first: it is null if
// any step here failed, and error then has the component's message if the window itself was not
// created.
ScrollingMarkdown scrollingMarkdown(QQmlEngine* engine)
{
    ScrollingMarkdown out;
    QQmlComponent component(engine);
    component.setData(R"qml(
import QtQuick
import "qrc:/Features/Markdown"
Window {
    width: 500; height: 400; color: "white"
    property alias markdown: md.content
    Flickable {
        objectName: "flick"
        anchors.fill: parent
        contentHeight: md.height
        MarkdownContent { id: md; objectName: "longMarkdown"; width: 480 }
    }
}
)qml", QUrl(QStringLiteral("qrc:/tests/markdown/Long.qml")));
    out.window.reset(qobject_cast<QQuickWindow*>(component.create()));
    if (!out.window) {
        out.error = component.errorString().toStdString();
        return out;
    }
    out.markdown = out.window->findChild<QQuickItem*>(QStringLiteral("longMarkdown"));
    out.flick = out.window->findChild<QQuickItem*>(QStringLiteral("flick"));
    // The view hands out its inner column through a property, which gives the tests its count,
    // madeCount and itemAt().
    if (out.markdown && out.flick)
        out.rows = out.markdown->property("rows").value<QQuickItem*>();
    return out;
}

} // namespace

TEST_F(MarkdownQml, OnlyTheRowsOnScreenAreMadeAndScrollingMakesTheRest)
{
    // A long answer in a scrolling view, as the chat windows have it.
    QString answer = QStringLiteral("# Report\n\n");
    for (int i = 0; i < 400; ++i)
        answer += QStringLiteral("Paragraph %1: some **words** that fill a line or two of the view.\n\n").arg(i);
    answer += QStringLiteral("| n | square |\n|---|---|\n");
    for (int i = 0; i < 3000; ++i)
        answer += QStringLiteral("| %1 | %2 |\n").arg(i).arg(i * i);
    answer += QStringLiteral("\nThe end.\n");

    const ScrollingMarkdown scrolling = scrollingMarkdown(engine.get());
    ASSERT_TRUE(scrolling.rows) << scrolling.error;
    QQuickWindow* view = scrolling.window.get();
    QQuickItem* markdown = scrolling.markdown;
    QQuickItem* flick = scrolling.flick;
    QQuickItem* rows = scrolling.rows;
    view->setProperty("markdown", answer);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    QTest::qWait(100);
    const int rowCount = rows->property("count").toInt();
    // One heading, 400 paragraphs, the parts of the table and the closing paragraph. The division
    // is exact only while tableRows divides 3,000; with a remainder there would be one part more.
    // Parts of 25 rows, for instance, would make 1 + 400 + 120 + 1 = 522.
    EXPECT_EQ(rowCount, 1 + 400 + 3000 / MarkdownParts::tableRows + 1);
    EXPECT_GT(markdown->height(), 20 * view->height()) << "the column is as tall as every row";
    EXPECT_LT(rows->property("madeCount").toInt(), 100) << "a few screens of rows are made, not " << rowCount;
    QQuickItem* first = nullptr;
    // itemAt() gives null for a row that has no item at the moment, which is how this test tells
    // made rows from those that merely take up height.
    QMetaObject::invokeMethod(rows, "itemAt", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
    EXPECT_TRUE(first);

    // To the end: the last rows are made, the first ones are gone.
    for (int i = 0; i < 5; ++i) {
        // The height is read anew in each pass, so the jump still ends at the bottom if the
        // column's height changes as rows there are laid out.
        flick->setProperty("contentY", markdown->height() - flick->height());
        QTest::qWait(50);
    }
    QQuickItem* last = nullptr;
    QMetaObject::invokeMethod(rows, "itemAt", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, rowCount - 1));
    ASSERT_TRUE(last);
    // Being made is not enough: the top of the last row has to lie inside the view, or the
    // column's height and its rows' positions do not agree.
    const QPointF lastOnScreen = last->mapToItem(flick, QPointF(0, 0));
    EXPECT_GE(lastOnScreen.y(), 0);
    EXPECT_LT(lastOnScreen.y(), flick->height());
    QMetaObject::invokeMethod(rows, "itemAt", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
    EXPECT_FALSE(first);
    // The limit holds after the jump as well, so rows left behind are let go instead of piling up.
    EXPECT_LT(rows->property("madeCount").toInt(), 100);
}

TEST_F(MarkdownQml, RowsComingOnScreenAreMadeAFramesTimeAtATime)
{
    // With no time to spare, each frame makes only its first row: a jump, or
    // a column narrow enough to put hundreds of rows on screen, never makes
    // them all in one frame; the screen still fills, a row per frame.
    LazyColumn::setFrameBudgetForTesting(std::chrono::nanoseconds(0));
    // The frame budget is a static setting shared by every column in the process. The guard puts 8
    // ms back on any way out, including an ASSERT that returns early; otherwise later tests would
    // run at one row a frame.
    const auto restore = qScopeGuard([] { LazyColumn::setFrameBudgetForTesting(std::chrono::milliseconds(8)); });
    QString answer;
    for (int i = 0; i < 300; ++i)
        answer += QStringLiteral("Paragraph %1 of a long answer.\n\n").arg(i);

    const ScrollingMarkdown column = scrollingMarkdown(engine.get());
    ASSERT_TRUE(column.rows) << column.error;
    int lastMade = 0;
    int mostInAFrame = 0;
    // Counted as each frame, its polishing done, hands its items over.
    QObject::connect(column.window.get(), &QQuickWindow::beforeSynchronizing, column.rows, [&] {
        // The difference is a net one: rows let go since the last count lower it. lastMade is
        // updated on every call, so each count covers just the time since the one before.
        const int made = column.rows->property("madeCount").toInt();
        mostInAFrame = std::max(mostInAFrame, made - lastMade);
        lastMade = made;
    });
    column.window->setProperty("markdown", answer);
    column.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(column.window.get()));
    auto rowShown = [&](int row) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(column.rows, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, row));
        return item != nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowShown(0) && rowShown(5), 5000);
    // Exactly 1 says two things: rows were counted at all, and no frame added more than one. A
    // count that had never run would leave 0.
    EXPECT_EQ(mostInAFrame, 1);

    // A jump to the end: the last rows come, one a frame.
    column.flick->setProperty("contentY", column.markdown->height() - column.flick->height());
    const int count = column.rows->property("count").toInt();
    QTRY_VERIFY_WITH_TIMEOUT(rowShown(count - 1), 5000);
    EXPECT_EQ(mostInAFrame, 1);
}

TEST_F(MarkdownQml, DraggingOverCodeSelectsItRatherThanScrolling)
{
    QQuickItem* scroll = find("codeScroll");
    QQuickItem* code = find("codeText");
    ASSERT_TRUE(scroll && code);
    const QPoint from = code->mapToScene(QPointF(4, 6)).toPoint();
    const QPoint to = from + QPoint(150, 0);
    // The press lands just inside the first line of code and the pointer moves 150 pixels in ten
    // steps of 15, as a hand would, so that an item watching for a drag has its chance to take
    // over.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(window.get(), from + (to - from) * step / 10, 10);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, to);
    // Both halves matter: text was selected, and the scroll area around it did not take the drag
    // for itself.
    EXPECT_FALSE(code->property("selectedText").toString().isEmpty());
    EXPECT_EQ(scroll->property("contentX").toReal(), 0.0);
}

TEST_F(MarkdownQml, ClickingAnAllowedLinkOpensItOnce)
{
    const QString linkText = QStringLiteral("link to example.com");
    QQuickItem* paragraph = textEditContaining(linkText);
    ASSERT_TRUE(paragraph);
    QString plain;
    QMetaObject::invokeMethod(paragraph, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                              Q_ARG(int, paragraph->property("length").toInt()));
    // The place comes from the plain text's index, so the click lands on the link's words wherever
    // the fonts put them, provided they are not broken over two lines.
    const QPoint at = centreOfTextAt(paragraph, int(plain.indexOf(linkText)), int(linkText.size()));
    EXPECT_TRUE(recorder.opened.isEmpty());   // nothing opens by itself
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.opened.size(), 1, 2000);
    EXPECT_EQ(recorder.opened.first(), QUrl(QStringLiteral("https://example.com/docs")));
}

TEST_F(MarkdownQml, NaturalWidthFollowsTheWidestRowAndEmptyTextDrawsNothing)
{
    QQuickItem* markdown = find("markdown");
    QQuickItem* chips = find("variables");
    ASSERT_TRUE(markdown && chips);

    // A bubble sizes itself to this: a short answer is narrow...
    window->setProperty("markdown", QStringLiteral("Hi"));
    // The lower bound keeps the wait from ending on a width of zero, before the row has been laid
    // out.
    QTRY_VERIFY_WITH_TIMEOUT(markdown->implicitWidth() > 0 && markdown->implicitWidth() < 60, 2000);
    // ...a long line asks for more than there is (and then wraps)...
    window->setProperty("markdown", QStringLiteral("Hi\n\n") + QString(40, QLatin1Char('w')).replace(QLatin1String("ww"), QLatin1String("w ")).repeated(4));
    // The long line is "w " twenty times over, repeated four times: 160 characters with a place to
    // break after each letter. It can wrap within the width, yet the natural width still has to
    // report the line unwrapped.
    QTRY_VERIFY_WITH_TIMEOUT(markdown->implicitWidth() > markdown->width(), 2000);
    // ...and shrinks back when the wide row goes away.
    window->setProperty("markdown", QStringLiteral("Hi"));
    QTRY_VERIFY_WITH_TIMEOUT(markdown->implicitWidth() < 60, 2000);

    window->setProperty("markdown", QString());
    QTRY_COMPARE_WITH_TIMEOUT(markdown->implicitHeight(), 0.0, 2000);
    EXPECT_EQ(markdown->property("blockCount").toInt(), 0);

    chips->setProperty("text", QString());
    // Read without waiting: the binding on an empty text takes effect within setProperty().
    EXPECT_EQ(chips->implicitHeight(), 0.0);
    EXPECT_FALSE(chips->isVisible());
}

TEST_F(MarkdownQml, StreamingGrowsTheViewWithoutRecreatingEarlierRows)
{
    QQuickItem* markdown = find("markdown");
    ASSERT_TRUE(markdown);
    window->setProperty("markdown", QStringLiteral("# Title\n\nfirst"));
    QTest::qWait(50);
    QQuickItem* firstRow = textEditContaining(QStringLiteral("Title"));
    QQuickItem* secondRow = textEditContaining(QStringLiteral("first"));
    ASSERT_TRUE(firstRow && secondRow);
    // A QPointer turns null when its item is deleted, so a row that was made anew shows up here
    // even if the new item happened to get the old address.
    const QPointer<QQuickItem> firstGuard(firstRow), secondGuard(secondRow);

    window->setProperty("markdown", QStringLiteral("# Title\n\nfirst words arrive"));
    QTest::qWait(50);
    ASSERT_TRUE(firstGuard && secondGuard);   // same delegates, updated in place
    // The new words have to be found in the very item that showed "first", not just in some item
    // at that place.
    EXPECT_EQ(textEditContaining(QStringLiteral("first words arrive")), secondRow);

    window->setProperty("markdown", QStringLiteral("# Title\n\nfirst words arrive\n\n- item"));
    QTest::qWait(50);
    EXPECT_TRUE(firstGuard && secondGuard);
    // The heading, the paragraph and the list item are one block each.
    EXPECT_EQ(markdown->property("blockCount").toInt(), 3);
}

}

#include "MarkdownQmlTest.moc"

TEST_F(MarkdownQml, AWideTableMakesOnlyTheColumnsInViewAndScrollingMakesTheRest)
{
    // 400 columns (1,000 took the better part of a second with a text item
    // per column): only those in view, and a view's width either side, are
    // made.
    QString answer = QStringLiteral("|");
    // The rule gets one cell per column in the same loop as the header: GFM reads the lines as a
    // table only if both have the same number of cells.
    QString rule = QStringLiteral("|");
    for (int c = 0; c < 400; ++c) {
        answer += QStringLiteral(" Head %1 |").arg(c);
        rule += QStringLiteral("---|");
    }
    answer += QLatin1Char('\n') + rule + QLatin1Char('\n');
    for (int r = 0; r < 30; ++r) {
        answer += QLatin1Char('|');
        for (int c = 0; c < 400; ++c)
            answer += QStringLiteral(" r%1c%2 |").arg(r).arg(c);
        answer += QLatin1Char('\n');
    }
    const ScrollingMarkdown scrolling = scrollingMarkdown(engine.get());
    ASSERT_TRUE(scrolling.rows) << scrolling.error;
    QQuickWindow* view = scrolling.window.get();
    view->setProperty("markdown", answer);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    // Collects the text items of the part that holds row 0. A column is one text item with the
    // cells of that part below one another, so "r0c" in its markup marks it as a column of the
    // first part.
    auto columnsMade = [&] {
        QList<QQuickItem*> out;
        QList<QQuickItem*> pending{view->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            if (item->inherits("QQuickTextEdit") && item->property("text").toString().contains(QLatin1String("r0c")))
                out.append(item);
            pending += item->childItems();
        }
        return out;
    };
    auto shows = [&](const QString& cell) {
        for (QQuickItem* item : columnsMade()) {
            // The text property holds markup, and the cell is matched together with the brackets
            // around it. Without them "r0c2" would also be found in "r0c200".
            if (item->property("text").toString().contains(QLatin1String(">") + cell + QLatin1String("<")))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(shows(QStringLiteral("r0c0")), 5000);
    EXPECT_LT(columnsMade().size(), 60) << "of 400 columns";
    EXPECT_FALSE(shows(QStringLiteral("r0c200")));

    // Sideways to the middle: its columns are made, lined up with the grid,
    // and the first ones are let go.
    // The first part's (it holds row 0).
    QQuickItem* table = nullptr;
    QList<QQuickItem*> pending{view->contentItem()};
    while (!pending.isEmpty() && !table) {
        QQuickItem* item = pending.takeFirst();
        // Picks the table's sideways scroll area by its width, which the surrounding vertical view
        // does not reach. The walk stops at the first match.
        if (item->inherits("QQuickFlickable") && item->property("contentWidth").toReal() > 5000)
            table = item;
        pending += item->childItems();
    }
    ASSERT_TRUE(table);
    // The columns are about equally wide, so half the content width lies near column 200 of 400,
    // the one looked for next.
    const qreal middle = table->property("contentWidth").toReal() / 2;
    table->setProperty("contentX", middle);
    QTRY_VERIFY_WITH_TIMEOUT(shows(QStringLiteral("r0c200")), 5000);
    EXPECT_FALSE(shows(QStringLiteral("r0c0")));
    EXPECT_LT(columnsMade().size(), 60);
    for (QQuickItem* item : columnsMade()) {
        const QPointF at = item->mapToItem(table, QPointF(0, 0));
        // Positions are relative to the table's visible area. One view's width either side would
        // be -1 to 2 widths; the limits of -2 and 3 leave room for columns that begin further out.
        // For a view 480 wide that is -960 to 1440.
        EXPECT_GT(at.x(), -2 * table->width());
        EXPECT_LT(at.x(), 3 * table->width());
    }
}
