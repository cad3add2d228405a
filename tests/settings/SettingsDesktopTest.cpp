// The Models and About panes in real windows under the test session's X
// server, driven by real pointer and key events (xdotool): a newcomer adds an
// OpenAI-compatible provider pointing at a server on 127.0.0.1, edits it,
// and deletes another; the About pane talks to an updater. Takes the
// pictures settings-*.png (TestPictures).
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/KeychainManager.h"
#include "Core/Logging/AppLogger.h"
#include "Features/AIProviders/ProviderFactory.h"
#include "Features/Settings/About/AboutViewModel.h"
#include "Features/HotkeyManager/HotkeyManager.h"
#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/SpeechToText/SpeechEngines.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/Settings/Models/AddProviderViewModel.h"
#include "Features/Settings/Models/ProviderDetailViewModel.h"
#include "Features/Settings/Models/ProvidersViewModel.h"
#include "Features/Settings/SettingsQml.h"
#include "Features/Updates/UpdaterController.h"
#include "Features/Updates/UpdateWindowPresenter.h"

#include "FakeLlmServer.h"
#include "FakeSpeech.h"
#include "ModelArchives.h"
#include "ModelServer.h"
#include "SettingsDesktopSupport.h"
#include "SettingsTestSupport.h"
#include "x11/KeyHolder.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/GlobalShortcuts.h"
#include "support/TestPictures.h"

#include <QCoro/QCoroTask>
#include <QDesktopServices>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>

using namespace settingstest;

namespace {

// Records what the desktop would have been asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Kept in order of arrival, since the About test compares the entries by position: privacy
    // page, terms page, download page.
    QList<QUrl> opened;
public slots:
    // Has to stay a slot that takes one QUrl: QDesktopServices finds it through the name "open"
    // given to setUrlHandler, not through a pointer the compiler could check.
    void open(const QUrl& url) { opened.append(url); }
};

QString screenshotPath(const char* name)
{
    return TestPictures::path(QLatin1String(name));
}

// Holds one settings window together with the QML engine and application state behind it. A test
// prepares the store, calls openSettings, then looks items up by objectName and works them with
// pointer and key events. Assertions in the void helpers end only the helper, so the test goes on
// after a failed one.
class SettingsDesktopTest : public PaneTest {
protected:
    void SetUp() override
    {
        // Checked before the base class sets anything up. The platform has to be xcb as well as
        // DISPLAY being set, because the pointer and key events are sent through the X server and
        // a window on another platform plugin would not get them.
        if (!qEnvironmentVariableIsSet("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs the test desktop (scripts/test-session.sh)";
        PaneTest::SetUp();
        // A skip or a fatal failure inside the base SetUp returns from that function alone, so it
        // has to be asked for here before the store is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The types are registered before a scene is loaded, because QML resolves the names it
        // imports when a component is compiled.
        registerSettingsQmlTypes();
        engine = std::make_unique<QQmlEngine>();
        appState = std::make_unique<AppState>();
        // The panes work on the same store the tests read, which is why a test can type into a
        // form and then look the value up in the store.
        appState->setModelContainer(store.get());
    }

    void TearDown() override
    {
        // Users go before what they use: the window's items run in the engine and are bound to the
        // state, and the state has a raw pointer to the base class's store. GoogleTest calls
        // TearDown after a skipped SetUp too, when these pointers are still null and the resets do
        // nothing.
        window.reset();
        engine.reset();
        appState.reset();
        PaneTest::TearDown();
    }

    // A picture of one section of the pane, scrolled into view.
    void saveSectionScreenshot(const char* objectName, const char* name)
    {
        QQuickItem* section = find(objectName);
        ASSERT_TRUE(section) << objectName;
        // The picture is cut from a grab of the window, so a section outside the visible part of
        // the scroll area would be missing from it. The pause lets the scrolling and repainting
        // finish first.
        scrollIntoView(section);
        settle(200);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const qreal ratio = window->devicePixelRatio();
        // Item geometry is in logical units and the grabbed image in device pixels, so the area is
        // scaled by the ratio. At ratio 2, a section at (100, 50) of 400 by 200 grows with its
        // margin to (84, 38) of 432 by 224, and becomes (168, 76) of 864 by 448 in the image.
        const QRectF area = section->mapRectToScene(QRectF(0, 0, section->width(), section->height()))
                                .adjusted(-16, -12, 16, 12);
        // Rounded outwards so that no edge pixel is lost, then clipped to the image, because the
        // margin can reach past the window's border.
        const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect().intersected(image.rect());
        EXPECT_TRUE(image.copy(pixels).save(screenshotPath(name)));
    }

    void open(const char* qml, const QVariantMap& properties)
    {
        showScene(*engine, window, qml, QUrl(QStringLiteral("qrc:/tests/settings/Scene.qml")), properties);
    }

    // Walks the visual tree breadth first from the content item, so an item nearer the root comes
    // before a deeper one. It follows childItems and not QObject children, because items made by
    // loaders and repeaters hang in the visual tree. Without an argument it walks the settings
    // window.
    QList<QQuickItem*> allItems(QQuickWindow* in = nullptr) const
    {
        QList<QQuickItem*> out;
        QList<QQuickItem*> pending{(in ? in : window.get())->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* item = pending.takeFirst();
            out.append(item);
            pending += item->childItems();
        }
        return out;
    }

    // An item counts only while it is visible, and isVisible is false as well when a parent is
    // hidden. So an empty result means "not there for the user", whether the item was destroyed or
    // just hidden.
    QList<QQuickItem*> findAll(const char* objectName, QQuickWindow* in = nullptr) const
    {
        QList<QQuickItem*> found;
        for (QQuickItem* item : allItems(in)) {
            if (item->objectName() == QLatin1String(objectName) && item->isVisible())
                found.append(item);
        }
        return found;
    }

    // The first match in breadth-first order, or null. Some object names are used twice, such as
    // apiKeyField in the add sheet and in the detail form, so a test waits for the sheet to close
    // before it asks for the form's field.
    QQuickItem* find(const char* objectName, QQuickWindow* in = nullptr) const
    {
        const QList<QQuickItem*> found = findAll(objectName, in);
        return found.isEmpty() ? nullptr : found.first();
    }

    // Clicks until the field has the keyboard (a sheet may still be opening
    // or fading over it), so that no keystroke typed next goes elsewhere.
    void clickUntilFocused(QQuickItem* field)
    {
        // At most five clicks with up to two seconds of waiting after each, so about ten seconds
        // before the assertion below reports the failure. A field that already has the focus is
        // not clicked at all, which leaves its cursor where it is.
        for (int attempt = 0; attempt < 5 && !field->hasActiveFocus(); ++attempt) {
            click(field);
            waitUntil([&] { return field->hasActiveFocus(); }, 2000);
        }
        ASSERT_TRUE(field->hasActiveFocus()) << "the field never took the keyboard";
    }

    // Tiles share one objectName, so they are told apart by the "name" entry of the model data
    // behind them. Null means that no such tile is visible, which the tests also use as the sign
    // that the add sheet is closed.
    QQuickItem* tile(const QString& kindName) const
    {
        for (QQuickItem* item : findAll("kindTile")) {
            if (item->property("modelData").toMap().value(QStringLiteral("name")).toString() == kindName)
                return item;
        }
        return nullptr;
    }

    void saveScreenshot(const char* name)
    {
        settle(200);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(screenshotPath(name)));
    }

    // The settings window on `tab`, with this updater (or none).
    void openSettings(AppState::SettingsTab tab, UpdaterController* updater = nullptr)
    {
        // The tab is chosen before the scene is built, so the window comes up on it and the pane's
        // loader can be looked up straight away. The objects are wrapped as QObject* explicitly,
        // and a missing updater is passed as a null pointer, so the property is still set.
        appState->setSelectedSettingsTab(tab);
        open(kSettingsScene, {{QStringLiteral("kelmState"), QVariant::fromValue<QObject*>(appState.get())},
                              {QStringLiteral("tabList"), SceneWindows::settingsTabs()},
                              {QStringLiteral("updaterObject"), QVariant::fromValue<QObject*>(updater)}});
    }

    // The view model of the pane that the tab's loader holds.
    template <typename T>
    T* paneViewModel(const char* loaderName) const
    {
        // Goes from the loader to its loaded item and on to that item's viewModel property. The
        // result is null if the loader is not visible, has loaded nothing, or holds a view model
        // of another type, since the variant casts QObject pointers by their real class. Callers
        // therefore assert on it first.
        QQuickItem* loader = find(loaderName);
        if (!loader)
            return nullptr;
        auto* pane = loader->property("item").value<QObject*>();
        return pane ? pane->property("viewModel").value<T*>() : nullptr;
    }

    ProvidersViewModel* paneModel() const { return paneViewModel<ProvidersViewModel>("pane_models"); }

    std::unique_ptr<QQmlEngine> engine;
    // A test may put another state here, as the speech test does, but before the scene is opened:
    // the scene is handed the raw pointer.
    std::unique_ptr<AppState> appState;
    // The window that the lookups and pictures use by default. Opening a scene again, as the font
    // test does in its loop, makes them work on the new one.
    std::unique_ptr<QQuickWindow> window;
};

TEST_F(SettingsDesktopTest, NewcomerAddsAProviderForALoopbackServerAndRequestsFindIt)
{
    FakeLlmServer server;
    ASSERT_TRUE(server.listen());
    openSettings(AppState::SettingsTab::models);
    ProvidersViewModel* pane = paneModel();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(find("noSelection"));
    EXPECT_FALSE(find("deleteProviderButton")->isEnabled());

    click(find("addProviderButton"));
    // Input travels through the X server and the sheet has to open, so the tile is waited for
    // before it is clicked.
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("Custom (OpenAI-compatible)")) != nullptr; }));
    click(tile(QStringLiteral("Custom (OpenAI-compatible)")));
    ASSERT_TRUE(waitUntil([&] { return find("baseURLField") != nullptr; }));
    QQuickItem* confirm = find("confirmAddButton");
    ASSERT_TRUE(confirm);
    EXPECT_FALSE(confirm->isEnabled());

    const QString key = secretValue();
    click(find("baseURLField"));
    typeText(server.baseUrl());
    click(find("apiKeyField"));
    typeText(key);
    click(find("modelField"));
    typeText(QStringLiteral("fake-model"));
    // The same button was disabled above while the form was empty. Its state is read without a
    // wait, so the form has to follow the typing at once; on failure the message shows what really
    // arrived in the fields.
    EXPECT_TRUE(confirm->isEnabled()) << find("baseURLField")->property("text").toString().toStdString() << " | "
                                      << find("modelField")->property("text").toString().toStdString();
    // The key never shows in the clear unless asked for.
    EXPECT_NE(find("apiKeyField")->property("echoMode").toInt(), 0);
    // The model field still has the keyboard from the typing above, so this checks that Return
    // submits the sheet without a click on the button.
    pressKey(QStringLiteral("Return"));

    ASSERT_TRUE(waitUntil([&] { return pane->count() == 1; }));
    // The sheet and the detail form both have an apiKeyField, so the sheet must be gone before the
    // lookups below can mean the form's field.
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) == nullptr; })); // the sheet closed
    const ProviderConfig record = pane->providers().at(0);
    track(record.id);
    EXPECT_EQ(record.providerType, ProviderType::custom);
    EXPECT_EQ(record.baseURL, server.baseUrl());
    EXPECT_EQ(record.selectedModel, QStringLiteral("fake-model"));
    EXPECT_TRUE(record.isActive);
    // The key is looked up in the keychain under the record's id, and compared as bytes because
    // that is how it is read back.
    EXPECT_EQ(storedKey(record.id), key.toUtf8());
    EXPECT_EQ(pane->selectedProviderId(), RecordIdentity::uuidText(record.id));

    // The detail form shows it, and typing in it is stored at once.
    ASSERT_TRUE(waitUntil([&] { return find("displayNameField") != nullptr; }));
    // The key reaches the form later than the form itself appears. The label "Saved" is the sign
    // that it has arrived, so the field's text can be compared after this.
    ASSERT_TRUE(waitUntil([&] { return find("saveKeyButton")->property("text").toString() == QStringLiteral("Saved"); }));
    // The stored key shows masked until the user asks to see it.
    QQuickItem* keyField = find("apiKeyField");
    ASSERT_TRUE(keyField);
    EXPECT_EQ(keyField->property("text").toString(), key);
    EXPECT_NE(keyField->property("echoMode").toInt(), 0);
    click(find("revealKeyButton"));
    EXPECT_EQ(keyField->property("echoMode").toInt(), 0); // TextInput.Normal
    click(find("revealKeyButton"));
    EXPECT_NE(keyField->property("echoMode").toInt(), 0);

    click(find("displayNameField"));
    // The click leaves the cursor wherever the pointer hit the text; without End the suffix could
    // land in the middle of the name.
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral(" 1"));
    // Read with no wait and without pressing a save button, so the name has to be in the store by
    // the time the typing is done.
    EXPECT_EQ(stored(record.id)->displayName, QStringLiteral("Custom (OpenAI-compatible) 1"));
    EXPECT_EQ(pane->data(pane->index(0), ProvidersViewModel::DisplayNameRole).toString(),
              QStringLiteral("Custom (OpenAI-compatible) 1"));

    // Off and on again with the switch.
    click(find("activeSwitch"));
    // Read from the store again, since `record` is a copy taken right after the provider was added
    // and does not follow later changes.
    EXPECT_FALSE(stored(record.id)->isActive);
    click(find("activeSwitch"));
    EXPECT_TRUE(stored(record.id)->isActive);

    // A request finds the provider through the store and the keychain, and
    // the answer streams from the loopback server.
    const ModelResult model = QCoro::waitFor(ProviderFactory::createActiveModel(store.get()));
    // waitFor runs an event loop until the lookup has finished. The error is dereferenced only in
    // the failure message, which is evaluated only when the check fails; the model is used after
    // the check has passed.
    ASSERT_TRUE(model.ok()) << model.error->description().toStdString();
    EXPECT_EQ(model.model->modelId(), QStringLiteral("fake-model"));
    EXPECT_EQ(model.model->baseURL(), server.baseUrl());
    EXPECT_EQ(model.model->settings().apiKey, key);
}

TEST_F(SettingsDesktopTest, TheKeyFieldStaysMaskedWhileTypedAndKeepsTheLoadedKey)
{
    const QString key = secretValue();
    const ProviderConfig provider = seed(ProviderType::openai, QStringLiteral("Mine"), true, key);
    openSettings(AppState::SettingsTab::models);
    ProvidersViewModel* pane = paneModel();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 1; }));
    // Every character shown is the mask character.
    const auto masked = [](QQuickItem* field) {
        // Compares what is drawn with the mask character repeated once per character of the text:
        // "sk-typed" must be drawn as eight of them, so a last letter left readable fails too. An
        // empty mask gives false before mask.at(0) is reached. An empty field passes, which is why
        // the text is checked before this is used.
        const QString shown = field->property("displayText").toString();
        const QString mask = field->property("passwordCharacter").toString();
        return !mask.isEmpty() && shown == QString(field->property("text").toString().size(), mask.at(0));
    };

    // The add sheet: no placeholder in the key field, and what is typed
    // there never shows.
    click(find("addProviderButton"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) != nullptr; }));
    QQuickItem* sheetKey = find("apiKeyField");
    ASSERT_TRUE(sheetKey);
    EXPECT_EQ(sheetKey->property("placeholderText").toString(), QString());
    clickUntilFocused(sheetKey);
    typeText(QStringLiteral("sk-typed"));
    EXPECT_EQ(sheetKey->property("text").toString(), QStringLiteral("sk-typed"));
    EXPECT_TRUE(masked(sheetKey)) << sheetKey->property("displayText").toString().toStdString();
    // Leaves the sheet without adding anything, and takes its apiKeyField away so that the next
    // lookup finds the detail form's.
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("OpenAI")) == nullptr; }));

    // The detail form: a key typed onto the loaded one extends it, masked.
    pane->select(RecordIdentity::uuidText(provider.id));
    // Selecting a provider creates the form and then loads its key, so the button may not exist on
    // the first tries. The null check lets the wait go on until it does.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* button = find("saveKeyButton");
        return button && button->property("text").toString() == QStringLiteral("Saved");
    }));
    QQuickItem* keyField = find("apiKeyField");
    ASSERT_TRUE(keyField);
    EXPECT_TRUE(masked(keyField));
    clickUntilFocused(keyField);
    // Puts the cursor behind the last character, so the expected text is exactly the loaded key
    // with a 7 at its end.
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral("7"));
    EXPECT_EQ(keyField->property("text").toString(), key + QStringLiteral("7")) << "the loaded key was wiped";
    EXPECT_TRUE(masked(keyField)) << "the key shows while typed";
    // The label turns back from "Saved" because the field now differs from the key that was
    // loaded.
    EXPECT_EQ(find("saveKeyButton")->property("text").toString(), QStringLiteral("Save API Key"));
    click(find("revealKeyButton"));
    EXPECT_EQ(keyField->property("displayText").toString(), key + QStringLiteral("7")) << "shown when asked";
}

TEST_F(SettingsDesktopTest, ModelsPaneListsDeletesAndShowsItsSheet)
{
    // What a user of a few weeks might have.
    auto keep = [&](ProviderType type, const QString& name, const QString& model, bool active,
                    std::optional<QString> baseURL = std::nullopt) {
        // Writes both halves of a provider: the record in the store and a key in the keychain
        // under the record's id. EXPECT is used because the lambda returns a value, and a failed
        // ASSERT would need a plain return. A nullopt from the keychain means that there was no
        // error.
        ProviderConfig record(type, name, model, baseURL, active);
        EXPECT_TRUE(store->save(record));
        track(record.id);
        EXPECT_EQ(QCoro::waitFor(KeychainManager::save(RecordIdentity::uuidText(record.id), secretValue())), std::nullopt);
        return record;
    };
    // The order of these calls counts, because the rows are expected in it: row 4 is the Groq
    // entry to delete, and row 1 is Anthropic, the one active provider, whose place does not
    // change when the last row goes.
    keep(ProviderType::openai, QStringLiteral("OpenAI"), QStringLiteral("gpt-4.1"), false);
    keep(ProviderType::anthropic, QStringLiteral("Anthropic"), QStringLiteral("claude-sonnet-4-6-20250217"), true);
    keep(ProviderType::ollama, QStringLiteral("Ollama (this machine)"), QStringLiteral("llama3.2"), false);
    keep(ProviderType::custom, QStringLiteral("Team gateway"), QStringLiteral("team-large"), false,
         QStringLiteral("https://llm.internal.example/v1"));
    const ProviderConfig doomed = keep(ProviderType::groq, QStringLiteral("Groq (old)"), QStringLiteral("qwen-qwq-32b"), false);

    openSettings(AppState::SettingsTab::models);
    ProvidersViewModel* pane = paneModel();
    ASSERT_EQ(pane->count(), 5);
    const QList<QQuickItem*> rows = findAll("providerRow");
    // These row pointers serve only until the list changes; after the deletion the rows are looked
    // up again.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(findAll("activeMark").size(), 1);

    // Delete the last row with the minus button: row and key go.
    click(rows.at(4));
    // The minus button works on the selection, so the selection has to have reached the last row
    // before the button is clicked.
    ASSERT_TRUE(waitUntil([&] { return pane->selectedProviderId() == RecordIdentity::uuidText(doomed.id); }));
    click(find("deleteProviderButton"));
    ASSERT_TRUE(waitUntil([&] { return pane->count() == 4; }));
    EXPECT_EQ(stored(doomed.id), std::nullopt);
    EXPECT_EQ(storedKey(doomed.id), std::nullopt);
    // Deleting the selected row leaves nothing selected; the selection does not jump to a
    // neighbour.
    ASSERT_TRUE(waitUntil([&] { return find("noSelection") != nullptr; }));

    // Select the active one for the picture; its key shows masked.
    click(findAll("providerRow").at(1));
    ASSERT_TRUE(waitUntil([&] { return find("saveKeyButton") && find("saveKeyButton")->property("text").toString() == QStringLiteral("Saved"); }));
    saveScreenshot("settings-models.png");

    // The add sheet with a kind that has a stored key: it is filled in.
    click(find("addProviderButton"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("Anthropic")) != nullptr; }));
    click(tile(QStringLiteral("Anthropic")));
    // The button becomes enabled with nothing typed, so the key and the model have both been
    // filled in. The model checked next is the one from the saved Anthropic record.
    ASSERT_TRUE(waitUntil([&] { return find("confirmAddButton") && find("confirmAddButton")->isEnabled(); }));
    EXPECT_EQ(find("modelField")->property("text").toString(), QStringLiteral("claude-sonnet-4-6-20250217"));
    saveScreenshot("settings-add-provider.png");

    // Escape cancels: nothing added.
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("Anthropic")) == nullptr; }));
    // Counted in the store and not in the pane: five were saved, one was deleted, and the
    // cancelled sheet must not have left a sixth.
    EXPECT_EQ(storedAll().size(), 4);
}

TEST_F(SettingsDesktopTest, AboutPaneShowsTheVersionLinksAndDrivesTheUpdater)
{
    UrlRecorder recorder;
    // From here until the handler is unset at the end, https links go to the recorder and no
    // browser is started.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    FakeLlmServer server;
    ASSERT_TRUE(server.listen());
    // The fallback serves the feed for the updater's request. Its version 9.1.0 is above the 0.1.0
    // the updater is built with, so the check has an update to report.
    server.setFallback(ScriptedResponse::httpError(
        200, R"({"version":"9.1.0","url":"https://kelm.example/download"})", {{"Content-Type", "application/json"}}));
    // A settings file of its own lets the test start from the updater's defaults, and the switch
    // clicks stay out of the user's configuration. It is declared before the updater, so the
    // directory is removed after the updater is gone.
    QTemporaryDir config;
    UpdaterController updater(QUrl(server.baseUrl(QStringLiteral("/appcast.json"))), QStringLiteral("0.1.0"),
                              config.filePath(QStringLiteral("kelm.conf")));
    // Local objects are destroyed before TearDown runs, in reverse order, so the presenter goes
    // while both the updater and the engine still exist.
    UpdateWindowPresenter presenter(&updater, engine.get());

    openSettings(AppState::SettingsTab::about, &updater);
    auto* about = paneViewModel<AboutViewModel>("pane_about");
    ASSERT_TRUE(about);
    // Fixed values in place of the build's own, so the labels and the picture do not change from
    // build to build.
    about->setVersion(QStringLiteral("0.1.0"), QStringLiteral("42"));
    about->setWebsiteHost(QStringLiteral("kelm.example"));
    settle(100);
    EXPECT_EQ(find("versionLabel")->property("text").toString(), QStringLiteral("Version 0.1.0"));
    EXPECT_EQ(find("buildLabel")->property("text").toString(), QStringLiteral("(42)"));
    saveScreenshot("settings-about-updater.png");

    // The switch writes the updater's flag.
    ASSERT_TRUE(updater.automaticallyChecksForUpdates());
    click(find("automaticChecksBox"));
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    click(find("automaticChecksBox"));
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());

    // The links open the maker's pages.
    click(find("privacyLink"));
    click(find("termsLink"));
    // Asserted before the entries are read by index, which would be out of range if a click had
    // opened nothing.
    ASSERT_EQ(recorder.opened.size(), 2);
    EXPECT_EQ(recorder.opened.at(0), QUrl(QStringLiteral("https://kelm.example/privacy-policy")));
    EXPECT_EQ(recorder.opened.at(1), QUrl(QStringLiteral("https://kelm.example/terms")));

    // "Check for Updates" finds the newer version; its window offers the page.
    QSignalSpy finished(&updater, &UpdaterController::checkFinished);
    // The spy is already connected by now, so even a check that finishes quickly is counted.
    click(find("checkForUpdatesButton"));
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    ASSERT_TRUE(presenter.window());
    // The window object exists before the X server has shown it; its contents are looked up once
    // it is on the screen.
    ASSERT_TRUE(waitUntil([&] { return presenter.window()->isExposed(); }));
    EXPECT_TRUE(updater.updateAvailable());
    // Searched in the update window, since the default would be the settings window.
    QQuickItem* openPage = find("openDownloadPageButton", presenter.window());
    ASSERT_TRUE(openPage);
    EXPECT_TRUE(openPage->isVisible());
    // Emits the button's clicked signal by name, so its handler runs without a pointer event
    // having to hit this second window.
    QMetaObject::invokeMethod(openPage, "clicked");
    ASSERT_TRUE(waitUntil([&] { return recorder.opened.size() == 3; }));
    EXPECT_EQ(recorder.opened.at(2), QUrl(QStringLiteral("https://kelm.example/download")));

    // Without a host the links are gone.
    about->setWebsiteHost(QString());
    settle(50);
    EXPECT_EQ(find("privacyLink"), nullptr);
    EXPECT_EQ(find("termsLink"), nullptr);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(find("noUpdaterLabel"), nullptr) << "this build has an updater";
}

TEST_F(SettingsDesktopTest, AboutPaneOfABuildWithoutAnUpdaterSaysSoInsteadOfItsControls)
{
    // No update feed: no button that does nothing, no automatic checks shown
    // ticked.
    openSettings(AppState::SettingsTab::about, nullptr);
    auto* about = paneViewModel<AboutViewModel>("pane_about");
    ASSERT_TRUE(about);
    ASSERT_FALSE(about->hasUpdater());
    settle(100);
    QQuickItem* label = find("noUpdaterLabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->property("text").toString(), QStringLiteral("This build has no updater"));
    EXPECT_EQ(find("checkForUpdatesButton"), nullptr);
    EXPECT_EQ(find("automaticChecksBox"), nullptr);
    saveScreenshot("settings-about.png");
}

// ---- the General pane: shortcuts, speech, permissions ----

TEST_F(SettingsDesktopTest, GeneralPaneReRecordsTheCommandBarShortcutAndItWorksAtOnce)
{
    // The General pane edits the stored settings record, so one is put into the store before the
    // pane opens.
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    QTemporaryDir dir;
    GlobalShortcuts shortcuts(dir.filePath(QStringLiteral("kelm.conf")));
    // Counts how often the shortcut fired, in place of opening a real command bar.
    int opened = 0;
    HotkeyActions actions;
    actions.showCommandBar = [&] { ++opened; };
    actions.toggleVoicePaste = [] {};
    HotkeyManager manager(*appState, actions, &shortcuts);
    manager.registerDefaultHotkeys();
    appState->setHotkeyManager(&manager);
    openSettings(AppState::SettingsTab::general);
    auto* general = paneViewModel<GeneralSettingsViewModel>("pane_general");
    ASSERT_TRUE(general);
    ASSERT_TRUE(find("recorder_showCommandBar"));
    EXPECT_EQ(find("recorder_showCommandBar")->property("text").toString(), QStringLiteral("Alt+Space"));
    EXPECT_EQ(find("recorder_voicePaste")->property("text").toString(), QStringLiteral("Alt+Shift+Space"));

    // Recorded in the pane, the new keys open the command bar at once and
    // the old ones are free again.
    click(find("recorder_showCommandBar"));
    pressKey(QStringLiteral("ctrl+alt+k"));
    ASSERT_TRUE(waitUntil([&] {
        return find("recorder_showCommandBar")->property("text").toString() == QLatin1String("Ctrl+Alt+K");
    }));
    // The first press was taken by the recorder and must not have opened the bar. The count has to
    // be exactly one after this second press.
    pressKey(QStringLiteral("ctrl+alt+k"));
    ASSERT_TRUE(waitUntil([&] { return opened == 1; }));
    {
        // A second X client. The server refuses a grab that another client holds for the same key
        // and modifiers, so success here shows that the old shortcut was really released.
        DesktopTest::KeyHolder other;
        EXPECT_TRUE(other.grab(XK_space, XCB_MOD_MASK_1)) << "Alt+Space is still held";
    }

    // Keys another program holds are refused with a message, and the
    // shortcut keeps working. (It holds the NumLock variant only, so the
    // plain press still reaches the recorder.)
    {
        DesktopTest::KeyHolder other;
        // X matches the modifiers of a grab exactly, so Ctrl+Alt+J with Mod2 is a separate grab
        // from the plain one. A shortcut that should also work with NumLock on needs both, so
        // holding this one is enough to have the recording refused.
        ASSERT_TRUE(other.grab(XK_j, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2));
        click(find("recorder_showCommandBar"));
        pressKey(QStringLiteral("ctrl+alt+j"));
        ASSERT_TRUE(waitUntil([&] { return find("shortcutMessage_showCommandBar") != nullptr; }));
        EXPECT_TRUE(find("shortcutMessage_showCommandBar")->property("text").toString().startsWith(
            QStringLiteral("Ctrl+Alt+J is already used by another program")))
            << find("shortcutMessage_showCommandBar")->property("text").toString().toStdString();
        EXPECT_EQ(find("recorder_showCommandBar")->property("text").toString(), QStringLiteral("Ctrl+Alt+K"));
        saveSectionScreenshot("shortcutsSection", "settings-shortcuts-held.png");
    }
    // The voice-paste keys are refused too: one press must never open the
    // bar and start voice paste together.
    click(find("recorder_showCommandBar"));
    pressKey(QStringLiteral("alt+shift+space"));
    const QString taken = QStringLiteral("Alt+Shift+Space already starts voice paste. Choose other keys.");
    // Waits for the exact text and not just for a message, because the refusal of Ctrl+Alt+J used
    // the same label and could still be there.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* message = find("shortcutMessage_showCommandBar");
        return message && message->property("text").toString() == taken;
    })) << (find("shortcutMessage_showCommandBar")
                ? find("shortcutMessage_showCommandBar")->property("text").toString().toStdString()
                : std::string("no message"));
    EXPECT_EQ(find("recorder_showCommandBar")->property("text").toString(), QStringLiteral("Ctrl+Alt+K"));
    EXPECT_EQ(shortcuts.label(HotkeyManager::voicePasteName), QStringLiteral("Alt+Shift+Space"));
    // Listening again, the refusal is no longer said; Escape keeps the keys.
    click(find("recorder_showCommandBar"));
    ASSERT_TRUE(waitUntil([&] { return find("shortcutMessage_showCommandBar") == nullptr; }))
        << "the refusal stays";
    pressKey(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] {
        return find("recorder_showCommandBar")->property("text").toString() == QLatin1String("Ctrl+Alt+K");
    }));
    // The count goes from one to two, which shows that the shortcut survived two refusals and a
    // cancelled recording, and that none of the keys typed into the recorder opened the bar.
    pressKey(QStringLiteral("ctrl+alt+k"));
    ASSERT_TRUE(waitUntil([&] { return opened == 2; }));
    EXPECT_EQ(shortcuts.label(HotkeyManager::showCommandBarName), QStringLiteral("Ctrl+Alt+K"));

    // A saved command's keys pressed while the recorder listens reach the
    // recorder; the command does not run.
    int commandRuns = 0;
    const QString command = QStringLiteral("command-00000000-0000-0000-0000-00000000000A");
    shortcuts.declare(command);
    shortcuts.onKeyUp(command, [&] { ++commandRuns; });
    ASSERT_EQ(shortcuts.setShortcut(command, QKeySequence(QStringLiteral("Ctrl+Alt+L"))), GlobalShortcuts::Change::changed);
    // Pressed once with no recorder listening, to prove that the binding works. Otherwise the
    // unchanged count below could just mean that it never did.
    pressKey(QStringLiteral("ctrl+alt+l"));
    ASSERT_TRUE(waitUntil([&] { return commandRuns == 1; }));
    click(find("recorder_voicePaste"));
    pressKey(QStringLiteral("ctrl+alt+l"));
    ASSERT_TRUE(waitUntil([&] {
        // Any text other than the listening prompt will do: this only waits for the recorder to
        // finish, whether it took the keys or refused them.
        return find("recorder_voicePaste")->property("text").toString() != QStringLiteral("Type shortcut\u2026");
    }));
    EXPECT_EQ(commandRuns, 1) << "the command ran while the recorder listened";
    EXPECT_FALSE(shortcuts.isPaused());
    // The state outlives the manager, which is local to this test, so its pointer is withdrawn
    // before the manager is destroyed.
    appState->setHotkeyManager(nullptr);
}

TEST_F(SettingsDesktopTest, GeneralPaneSpeechSectionDownloadsAndRemovesTheModelFromTheServer)
{
    ModelServer server;
    ASSERT_TRUE(server.listen());
    QTemporaryDir data;
    SpeechModelCatalogue catalogue = SpeechModelCatalogue::builtIn();
    catalogue.baseUrl = server.baseUrl();
    // The archive served here is made by the test and cannot match the built-in checksums, so they
    // are cleared in this copy of the catalogue.
    for (auto& [key, spec] : catalogue.specs)
        spec.archiveSha256.clear();
    const SpeechModelSelection parakeet{SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny};
    // Both the name and the contents of the served archive come from this spec, so the server
    // offers what the catalogue will ask for.
    const SpeechModelSpec spec = *catalogue.spec(parakeet);
    server.serve(spec.archiveName + QStringLiteral(".tar.bz2"),
                 {ModelArchives::tarBz2(ModelArchives::modelEntries(spec))});
    SpeechModelFiles files(data.path(), catalogue);
    AppState::Services services;
    // The manager gets a real helper process, started in its echo mode, and a fake clock. It is
    // also put on the owned list, which goes to the new state together with the services.
    services.sttManager = new SpeechToTextManager(SpeechToTextManager::Dependencies{
        std::make_unique<HelperSpeechBackend>(
            files, SpeechHelperLocation{QStringLiteral(TEST_SPEECH_HELPER), {QStringLiteral("--mode"), QStringLiteral("echo")}, {}}),
        {}, std::make_unique<FakeClock>()});
    services.owned << services.sttManager;
    // Replaces the state from SetUp, so the store has to be set on it again. This happens before
    // the window opens, because the scene takes the pointer at that moment.
    appState = std::make_unique<AppState>(std::move(services));
    appState->setModelContainer(store.get());
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));

    openSettings(AppState::SettingsTab::general);
    ASSERT_TRUE(waitUntil([&] { return find("downloadModel") != nullptr; }));
    EXPECT_FALSE(find("whisperVariantPicker")) << "no size to pick for Parakeet";
    click(find("downloadModel"));
    // A long limit, because the model has to be downloaded and unpacked before it is ready. If it
    // never is, the message shows the pane's own error text.
    ASSERT_TRUE(waitUntil([&] { return find("speechReady") != nullptr; }, 30'000))
        << (find("speechError") ? find("speechError")->property("text").toString().toStdString() : std::string());
    ASSERT_TRUE(find("speechSize"));
    // Only the closing bracket is checked, since the size depends on the archive the test made up.
    EXPECT_TRUE(find("speechSize")->property("text").toString().endsWith(QLatin1String(")")));
    saveSectionScreenshot("speechSection", "settings-speech.png");

    // Whisper, picked with the keyboard: the size row appears, the choice is
    // stored.
    click(find("speechModelPicker"));
    // Whisper stands directly above Parakeet in the list, so one step up reaches it and one step
    // down leads back later.
    pressKey(QStringLiteral("Up"));
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return find("whisperVariantPicker") != nullptr; }));
    // The choice has to reach both places: the stored settings and the running manager.
    EXPECT_EQ(store->fetchSettings()->selectedSTTModelRawValue, QStringLiteral("whisper"));
    EXPECT_EQ(appState->sttManager()->selectedModel(), SpeechToTextModel::whisper);
    ASSERT_TRUE(waitUntil([&] { return find("downloadModel") != nullptr; }));

    // Back to Parakeet: ready again; "Remove" deletes its files.
    click(find("speechModelPicker"));
    pressKey(QStringLiteral("Down"));
    pressKey(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return find("removeModel") != nullptr; }, 20'000));
    click(find("removeModel"));
    ASSERT_TRUE(waitUntil([&] { return find("downloadModel") != nullptr; }));
    // Asks the files themselves, since the download button coming back shows only what the pane
    // believes.
    EXPECT_FALSE(files.modelExists(parakeet));
}

// A microphone's name is the sound server's (a Bluetooth headset names
// itself): the picker's list draws it as its characters.
TEST_F(SettingsDesktopTest, AMicrophonesNameIsShownAsText)
{
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    openSettings(AppState::SettingsTab::general);
    auto* general = paneViewModel<GeneralSettingsViewModel>("pane_general");
    ASSERT_TRUE(general);
    // If this were read as markup, the tags would vanish and "Headset" would be drawn in another
    // size, so the drawn width tells the two cases apart.
    const QString name = QStringLiteral("<font size=7 color=red>Headset</font>");
    general->setMicrophoneLister([&] { return QList<AudioInputDevice>{{QStringLiteral("bt.headset"), name}}; });
    // The pane first appeared with its usual lister, so it is made to appear again and read its
    // list from the one just set.
    general->appear();
    ASSERT_TRUE(waitUntil([&] { return find("microphonePicker") && find("microphonePicker")->isEnabled(); }));
    click(find("microphonePicker"));
    // The entry of the open list that holds the name.
    QQuickItem* option = nullptr;
    // The entry is known by its text and not by an objectName, so the tree is walked here. The
    // button type is required because the label inside the entry can carry the same text.
    ASSERT_TRUE(waitUntil([&] {
        QList<QQuickItem*> pending{window->contentItem()};
        while (!pending.isEmpty() && !option) {
            QQuickItem* item = pending.takeFirst();
            pending += item->childItems();
            if (item->isVisible() && item->inherits("QQuickAbstractButton") && item->property("text").toString() == name)
                option = item;
        }
        return option != nullptr;
    }));
    ASSERT_TRUE(waitForFrame(window.get()));
    QQuickItem* label = option->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(label);
    const qreal natural = QFontMetricsF(label->property("font").value<QFont>()).horizontalAdvance(name);
    // The label must be about as wide as the whole string with its tags. Three units allow for
    // rounding, far less than the width the tags take up.
    EXPECT_NEAR(label->implicitWidth(), natural, 3.0) << label->property("text").toString().toStdString();
    pressKey(QStringLiteral("Escape"));
}

// Puts the accessibility bus's switch back however the test ends.
struct AccessibilitySwitch {
    // Read when the object is created, so the object has to come before the first change to the
    // bus. The destructor then also runs when an assertion leaves the test early.
    bool was = AtspiAccessibility::isEnabledBlocking();
    ~AccessibilitySwitch() { AtspiAccessibility::setEnabledBlocking(was); }
};

TEST_F(SettingsDesktopTest, GeneralPanePermissionsShowTheDesktopsStateAndGrantSwitchesTheBusOn)
{
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    AccessibilitySwitch restore;
    // Starts from a known state, whatever the session had set.
    ASSERT_TRUE(AtspiAccessibility::setEnabledBlocking(true));
    openSettings(AppState::SettingsTab::general);
    ASSERT_TRUE(waitUntil([&] { return find("permissionState_accessibility") != nullptr; }));
    // A row that is missing gives an empty text, so a wait simply tries again. The joined name
    // lives until the end of the statement, long enough for the lookup.
    auto state = [&](const char* row) {
        QQuickItem* label = find((QByteArray("permissionState_") + row).constData());
        return label ? label->property("text").toString() : QString();
    };
    EXPECT_EQ(state("accessibility"), QStringLiteral("Granted"));
    EXPECT_EQ(state("screenRecording"), QStringLiteral("Granted")) << "the root window of Xvfb can be read";
    // Whether there is a microphone depends on the machine, so the expected text is worked out
    // from the list of input devices.
    const bool microphones = !listAudioInputDevices().isEmpty();
    EXPECT_EQ(state("microphone"), microphones ? QStringLiteral("Granted") : QStringLiteral("Required for speech-to-text"));

    // The bus switched off elsewhere: the row follows within the refresh.
    ASSERT_TRUE(AtspiAccessibility::setEnabledBlocking(false));
    ASSERT_TRUE(waitUntil([&] { return state("accessibility") == QLatin1String("Required for text capture"); }, 4000));
    ASSERT_TRUE(find("grant_accessibility"));
    saveSectionScreenshot("permissionsSection", "settings-permissions-needed.png");

    // "Grant..." switches it on again.
    click(find("grant_accessibility"));
    ASSERT_TRUE(waitUntil([&] { return state("accessibility") == QLatin1String("Granted"); }, 4000));
    // The bus itself is asked, because the label alone would not prove that the button switched
    // anything.
    EXPECT_TRUE(AtspiAccessibility::isEnabledBlocking());
    EXPECT_FALSE(find("grant_accessibility"));
    saveSectionScreenshot("permissionsSection", "settings-permissions.png");
}

// With a larger desktop font the General pane's label column grows with its
// labels: none is cut ("Show Command Bar:" lost its first letters in a
// fixed column).
TEST_F(SettingsDesktopTest, TheGeneralPanesLabelsAreWholeWithALargerDesktopFont)
{
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    // The font belongs to the whole application, so it is kept here and put back after the loop
    // for the tests that follow.
    const QFont before = QGuiApplication::font();
    for (const int points : {12, 14}) {
        SCOPED_TRACE(points);
        QFont larger = before;
        larger.setPointSize(points);
        QGuiApplication::setFont(larger);
        openSettings(AppState::SettingsTab::general);
        QQuickItem* label = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (QQuickItem* item : findAll("shortcutLabel"))
                if (item->property("text").toString() == QStringLiteral("Show Command Bar:"))
                    label = item;
            return label != nullptr;
        }));
        ASSERT_TRUE(waitForFrame(window.get()));
        // Shows that the larger font really reached the label: at 12 points it must report at
        // least 11.5. Without this, the width check below could pass on the old, smaller font.
        EXPECT_GE(label->property("font").value<QFont>().pointSizeF(), points - 0.5) << "the desktop font was not taken";
        for (QQuickItem* item : findAll("shortcutLabel")) {
            const QString text = item->property("text").toString();
            // Measured with the label's own font, so the needed width grows with it; half a unit
            // is allowed for rounding.
            const qreal needed = QFontMetricsF(item->property("font").value<QFont>()).horizontalAdvance(text);
            EXPECT_LE(needed, item->width() + 0.5) << text.toStdString() << " is cut";
        }
    }
    QGuiApplication::setFont(before);
}

TEST_F(SettingsDesktopTest, GeneralPaneUnderALightAndADarkPalette)
{
    ASSERT_TRUE(store->save(AppSettings::makeDefault()));
    QTemporaryDir dir;
    GlobalShortcuts shortcuts(dir.filePath(QStringLiteral("kelm.conf")));
    HotkeyActions actions;
    actions.showCommandBar = [] {};
    actions.toggleVoicePaste = [] {};
    HotkeyManager manager(*appState, actions, &shortcuts);
    manager.registerDefaultHotkeys();
    appState->setHotkeyManager(&manager);
    // Light or dark as the desktop hands over its palette (the "_dark" run).
    openSettings(AppState::SettingsTab::general);
    // The picture is taken once the recorder shows its keys, so it cannot catch the pane half
    // filled.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* recorder = find("recorder_showCommandBar");
        return recorder && recorder->property("text").toString() == QLatin1String("Alt+Space");
    }));
    saveScreenshot(TestPictures::themedName(QStringLiteral("settings-general")).toUtf8().constData());
    appState->setHotkeyManager(nullptr);
}

} // namespace

#include "SettingsDesktopTest.moc"

TEST_F(SettingsDesktopTest, GeneralPaneEditsThePromptsAsTheyAreTyped)
{
    AppSettings seeded = AppSettings::makeDefault();
    // Left unset, so the test can tell a prompt nobody has edited from one stored with the
    // built-in text.
    seeded.defaultCommandBarPrompt.reset();
    ASSERT_TRUE(store->save(seeded));
    openSettings(AppState::SettingsTab::general);
    auto* general = paneViewModel<GeneralSettingsViewModel>("pane_general");
    ASSERT_TRUE(general);
    ASSERT_TRUE(find("logsPath"));
    EXPECT_EQ(find("logsPath")->property("text").toString(), AppLogger::logsDirectory());

    // The command-bar prompt: its editor opens on the built-in text and offers
    // the variable chips; what is typed is stored before "Done".
    click(find("editPrompt_defaultCommandBar"));
    ASSERT_TRUE(waitUntil([&] { return find("promptText") && find("promptEditorDone"); }));
    EXPECT_TRUE(find("variableChips"));
    EXPECT_EQ(find("promptText")->property("text").toString(), AppSettings::defaultCommandBarPromptText());
    // Opening the editor shows the built-in text but writes nothing; the prompt stays unset until
    // something is typed.
    EXPECT_FALSE(store->fetchSettings()->defaultCommandBarPrompt.has_value());
    click(find("promptText"));
    pressKey(QStringLiteral("ctrl+a"));
    // The space at the end is part of the check: the chip inserts its variable at the cursor,
    // which gives "Answer in French. {{selectedText}}".
    typeText(QStringLiteral("Answer in French. "));
    EXPECT_EQ(store->fetchSettings()->defaultCommandBarPrompt, QStringLiteral("Answer in French. "));
    QQuickItem* selectedTextChip = nullptr;
    // The chip is found by its text. There is no break, so the last match is kept, which in
    // breadth-first order is the deepest one.
    for (QQuickItem* item : allItems()) {
        if (item->isVisible() && item->property("text").toString() == QLatin1String("Selected Text"))
            selectedTextChip = item;
    }
    click(selectedTextChip);
    EXPECT_EQ(store->fetchSettings()->defaultCommandBarPrompt, QStringLiteral("Answer in French. {{selectedText}}"));
    // Each chip draws its whole label: the "&" is no mnemonic mark, which
    // would be left out and the space after it underlined ("Date _Time").
    QQuickItem* dateLabel = nullptr;
    // Only text items count here, because the width has to be that of the item that draws the
    // label and not of the button around it.
    for (QQuickItem* item : allItems()) {
        if (item->isVisible() && item->inherits("QQuickText")
            && item->property("text").toString() == QLatin1String("Date & Time"))
            dateLabel = item;
    }
    ASSERT_TRUE(dateLabel);
    const QFontMetricsF metrics(dateLabel->property("font").value<QFont>());
    // The tolerance is well below the width of an ampersand, so a label drawn without it falls
    // outside.
    EXPECT_NEAR(dateLabel->implicitWidth(), metrics.horizontalAdvance(QStringLiteral("Date & Time")), 1.5)
        << "narrower than its label: "
        << metrics.horizontalAdvance(QStringLiteral("Date  Time")) << " wide without the ampersand";
    click(find("promptEditorDone"));
    EXPECT_TRUE(waitUntil([&] { return !find("promptEditorDone"); }));
    EXPECT_TRUE(general->promptEditorTargetText().isEmpty());

    // The system prompt has no chips.
    click(find("editPrompt_system"));
    ASSERT_TRUE(waitUntil([&] { return find("promptText") != nullptr; }));
    EXPECT_FALSE(find("variableChips"));
    EXPECT_EQ(find("promptText")->property("text").toString(), AppSettings::defaultGlobalSystemPrompt());
    // There is no click before this, so the editor has to have the keyboard as soon as it is open.
    pressKey(QStringLiteral("End"));
    typeText(QStringLiteral(" Ok"));
    EXPECT_EQ(store->fetchSettings()->globalSystemPrompt, AppSettings::defaultGlobalSystemPrompt() + QStringLiteral(" Ok"));
    // Tab and Ctrl+Tab move the focus on and type nothing into the prompt.
    for (const char* keys : {"Tab", "ctrl+Tab"}) {
        SCOPED_TRACE(keys);
        // The key pressed in the round before moved the focus away, so each round has to bring it
        // back first.
        clickUntilFocused(find("promptText"));
        pressKey(QLatin1String(keys));
        EXPECT_FALSE(find("promptText")->hasActiveFocus());
        // A tab character typed into the prompt would be stored at once like other typing, and
        // this comparison would then fail.
        EXPECT_EQ(store->fetchSettings()->globalSystemPrompt,
                  AppSettings::defaultGlobalSystemPrompt() + QStringLiteral(" Ok"));
    }
    click(find("promptEditorDone"));
    // The edits of both prompts went into the one record that was seeded; none of them added a
    // second.
    EXPECT_EQ(store->fetchAllSettings().size(), 1);
}
