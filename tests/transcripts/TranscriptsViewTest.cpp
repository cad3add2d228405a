// The transcripts window's view in a real window under the test session's X
// server: the two placeholders, the row's buttons and "Show more...", the
// source picker, under the desktop's palette (a dark one handed over by a
// platform theme in the "_dark" run). Takes the pictures transcripts.png
// and transcripts-dark.png (TestPictures).
#include "Features/Transcripts/TranscriptsViewModel.h"

#include "App/QmlRegistration.h"
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Markdown/SymbolIcons.h"
#include "support/TestPictures.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Walks the visual tree depth first, a parent before its children, and includes hidden items.
// childItems() is used because items made by a view or repeater need not be QObject children of
// the item that shows them.
QList<QQuickItem*> itemsNamed(QQuickItem* item, const QString& name)
{
    QList<QQuickItem*> found;
    if (item->objectName() == name)
        found.append(item);
    for (auto* child : item->childItems())
        found += itemsNamed(child, name);
    return found;
}

// isVisible() is also false when an ancestor is hidden, so a placeholder inside a hidden container
// does not count. It says nothing about being scrolled out of sight.
QList<QQuickItem*> visibleNamed(QQuickItem* item, const QString& name)
{
    QList<QQuickItem*> out;
    for (QQuickItem* found : itemsNamed(item, name))
        if (found->isVisible())
            out.append(found);
    return out;
}

// Sends a real mouse event to the item's centre, so whatever lies on top there gets the click; the
// item must be within the window.
void click(QQuickWindow* window, QQuickItem* item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Waits about two seconds at most, 100 rounds of 20 ms, with the event loop running in between.
// The condition is called again after the loop, so it must be harmless to repeat.
template <typename F>
bool waitUntil(F done)
{
    for (int i = 0; i < 100 && !done(); ++i)
        QTest::qWait(20);
    return done();
}

// The name doubles as the suffix of the picture's file name; an empty one means the light palette.
struct Palette {
    const char* name;
    QColor window, text, base;
};

// The palette the desktop handed over: Qt's light one, or in the "_dark" run
// a dark one from the qt6ct platform theme, as desktops hand it.
Palette desktopPalette()
{
    const QPalette palette = QGuiApplication::palette();
    return {TestPictures::desktopIsDark() ? "-dark" : "", palette.color(QPalette::Window),
            palette.color(QPalette::WindowText), palette.color(QPalette::Base)};
}

class TranscriptsView : public ::testing::TestWithParam<Palette> {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, so no window is created without a display.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X server (scripts/test-session.sh)";
        registerQmlTypes();
        ASSERT_TRUE(dir.isValid());
        StoreError error;
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
        appState.setModelContainer(store.get());
    }

    // Kept apart from SetUp so that a test can choose to seed the store before the view exists or
    // while it is already open.
    void showView()
    {
        viewModel = std::make_unique<TranscriptsViewModel>(&appState);
        engine = std::make_unique<QQmlEngine>();
        SymbolIcons::installProvider(engine.get());
        QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/Features/Transcripts/TranscriptsView.qml")));
        // The view model is passed as an initial property so that it is there when the bindings
        // are first evaluated. The result is null if the QML fails to load or its root is not an
        // Item, and the ASSERT below then prints the component's errors.
        root.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("transcripts"), QVariant::fromValue<QObject*>(viewModel.get())}})));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        // An ApplicationWindow, as Kelm's transcripts window is: its
        // controls take the window's palette, the desktop's.
        QQmlComponent host(engine.get());
        // The URL serves as the base address and the name in error messages for this inline
        // source.
        host.setData("import QtQuick.Controls\nApplicationWindow {}", QUrl(QStringLiteral("qrc:/tests/TranscriptsHost.qml")));
        window.reset(qobject_cast<QQuickWindow*>(host.create()));
        ASSERT_TRUE(window) << host.errorString().toStdString();
        window->setColor(GetParam().window);
        window->resize(640, 520);
        // Sets the visual parent only; the unique_ptr still owns the item. Nothing ties its size
        // to the window's, so the same 640 by 520 is set by hand.
        root->setParentItem(window->contentItem());
        root->setSize(QSizeF(640, 520));
        window->show();
        // Clicks and grabWindow() need a window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // A larger minutesAgo means an older transcript, so it sets the row order: 2, 30 and 75
    // minutes list from top to bottom.
    Transcript seed(const QString& text, const QString& source, int minutesAgo, double duration)
    {
        Transcript t(text, duration, source);
        t.createdAt = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
        EXPECT_TRUE(store->save(t));
        return t;
    }

    // The order of these members matters, as they are destroyed from the last to the first. The
    // root item goes before its window, both go before the engine that created them, and the view
    // model outlives the QML that points to it. The store and its directory go last.
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
    AppState appState;
    std::unique_ptr<TranscriptsViewModel> viewModel;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> root;
};

TEST_P(TranscriptsView, PlaceholdersTellAnEmptyStoreFromAnEmptyFilter)
{
    showView();
    EXPECT_EQ(visibleNamed(root.get(), QStringLiteral("noTranscripts")).size(), 1);
    EXPECT_TRUE(visibleNamed(root.get(), QStringLiteral("noSearchResults")).isEmpty());

    // Saved while the window is open, so the placeholder has to give way without the view being
    // reloaded.
    seed(QStringLiteral("Dictated into the editor"), Transcript::voicePasteSource(), 1, 4);
    EXPECT_TRUE(waitUntil([&] { return visibleNamed(root.get(), QStringLiteral("noTranscripts")).isEmpty(); }));
    EXPECT_TRUE(visibleNamed(root.get(), QStringLiteral("noSearchResults")).isEmpty());

    // "Command" in the picker: transcripts exist, none is a command's.
    QList<QQuickItem*> segments;
    // Just the picker's children with a "text" property are segments; for other items property()
    // returns an invalid QVariant.
    for (QQuickItem* item : itemsNamed(root.get(), QStringLiteral("sourcePicker")).value(0)->childItems())
        if (item->property("text").isValid())
            segments.append(item);
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments.at(2)->property("text").toString(), QStringLiteral("Command"));
    click(window.get(), segments.at(2));
    EXPECT_TRUE(waitUntil([&] { return viewModel->sourceFilter() == TranscriptsLogic::SourceFilter::command; }));
    // The one transcript came from voice paste, so the Command filter keeps none while the store
    // is not empty.
    EXPECT_EQ(visibleNamed(root.get(), QStringLiteral("noSearchResults")).size(), 1);
    EXPECT_TRUE(visibleNamed(root.get(), QStringLiteral("noTranscripts")).isEmpty());
}

TEST_P(TranscriptsView, RowButtonsCopyExpandAndDelete)
{
    // At 161 characters this is over the 120 shown collapsed; the other two texts are well below
    // it.
    const QString longText = QStringLiteral(
        "Remind me to send the quarterly numbers to Dana before Friday, and ask whether the venue for the offsite "
        "has confirmed the second room for the workshop sessions.");
    seed(QStringLiteral("Buy oat milk and coffee beans on the way home"), Transcript::voicePasteSource(), 2, 3.2);
    seed(longText, Transcript::commandSource(), 30, 11.8);
    seed(QStringLiteral("Draft a reply saying Tuesday works for me"), Transcript::voicePasteSource(), 75, 64.5);
    showView();
    QQuickItem* list = itemsNamed(root.get(), QStringLiteral("transcriptList")).value(0);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(waitUntil([&] { return list->property("count").toInt() == 3; }));
    // The list's count can be right before the rows are drawn, so this leaves time for rendering
    // before the picture is taken.
    QTest::qWait(200);
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(TestPictures::path(QStringLiteral("transcripts%1.png").arg(QLatin1String(GetParam().name)))));

    // Only the long one has "Show more...".
    const QList<QQuickItem*> toggles = visibleNamed(root.get(), QStringLiteral("toggleTranscript"));
    ASSERT_EQ(toggles.size(), 1);
    EXPECT_EQ(toggles.first()->property("text").toString(), QStringLiteral("Show more..."));
    click(window.get(), toggles.first());
    EXPECT_TRUE(waitUntil([&] { return !viewModel->expandedId().isEmpty(); }));
    // Looks the button up again on every round, since the row's items may change with the
    // expansion. The size check comes first because it guards first().
    EXPECT_TRUE(waitUntil([&] {
        const auto shown = visibleNamed(root.get(), QStringLiteral("toggleTranscript"));
        return shown.size() == 1 && shown.first()->property("text").toString() == QStringLiteral("Show less");
    }));

    // Copy on the newest row.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    const QList<QQuickItem*> copies = visibleNamed(root.get(), QStringLiteral("copyTranscript"));
    ASSERT_EQ(copies.size(), 3);
    // The first match is taken as the newest row's button, the transcript from 2 minutes ago.
    click(window.get(), copies.first());
    EXPECT_TRUE(waitUntil([] {
        return QGuiApplication::clipboard()->text() == QStringLiteral("Buy oat milk and coffee beans on the way home");
    }));

    // Delete on the newest row: gone from the list and the store.
    click(window.get(), visibleNamed(root.get(), QStringLiteral("deleteTranscript")).first());
    // The list is waited for first; the store is then checked to show that the row was deleted and
    // not merely hidden.
    EXPECT_TRUE(waitUntil([&] { return list->property("count").toInt() == 2; }));
    EXPECT_EQ(store->fetchTranscripts().size(), 2);
}

// There is one palette per process, so covering light and dark takes two runs. gtest evaluates
// desktopPalette() when it registers the parameterised tests, not during static initialisation, so
// the application object has to exist by then. The suffix "-dark" cannot serve as the test name,
// as gtest allows no hyphen there, hence the mapping to Dark or Light.
INSTANTIATE_TEST_SUITE_P(Palettes, TranscriptsView, ::testing::Values(desktopPalette()),
                         [](const auto& info) { return std::string(info.param.name[0] ? "Dark" : "Light"); });

} // namespace
