// The voice-paste pill on the test desktop, under the desktop's palette (a
// dark one handed over by a platform theme in the "_dark" run):
// where it sits, that it leaves the focus with the application in front,
// what it shows in each state, the level polling, the screen reader's view
// and the pictures voice-paste-*.png (TestPictures).
#include "DesktopTestSupport.h"

#include "App/QmlRegistration.h"
#include "Features/VoicePaste/Overlay/VoicePasteWindow.h"
#include "Features/VoicePaste/VoicePasteViewModel.h"
#include "platform/x11/DesktopApplications.h"
#include "support/TestPictures.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QQuickItem>
#include <QScreen>

using namespace DesktopTest;

namespace {

struct Palette {
    const char* name;
    QColor window, text;
};

// The palette the desktop handed over: Qt's light one, or in the "_dark" run
// a dark one from the qt6ct platform theme, as desktops hand it.
Palette desktopPalette()
{
    const QPalette palette = QGuiApplication::palette();
    return {TestPictures::desktopIsDark() ? "-dark" : "", palette.color(QPalette::Window),
            palette.color(QPalette::WindowText)};
}

double luminance(const QColor& c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class VoicePasteWindowTest : public ::testing::TestWithParam<Palette> {
protected:
    void SetUp() override
    {
        REQUIRE_DESKTOP();
        window = std::make_unique<VoicePasteWindow>(VoicePasteState::recording, [this] { return level; });
    }
    void TearDown() override
    {
        window.reset();
    }

    // Items by object name, through the visual tree (a Repeater's items
    // are not QObject children).
    static QQuickItem* find(QQuickItem* from, const QString& name)
    {
        if (from->objectName() == name)
            return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }
    QQuickItem* item(const char* name) const { return find(qobject_cast<QQuickItem*>(window->rootObject()), QString::fromLatin1(name)); }
    QString status() const { return item("status")->property("text").toString(); }

    void saveScreenshot(const QString& state)
    {
        spin(300ms); // the fade and the bars' easing
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(
            TestPictures::path(QStringLiteral("voice-paste-%1%2.png").arg(state, QLatin1String(GetParam().name)))));
    }

    float level = 0;
    std::unique_ptr<VoicePasteWindow> window;
};

TEST_P(VoicePasteWindowTest, ShowsOverTheApplicationInFrontWithoutTakingItsFocus)
{
    PasteTarget target;
    ASSERT_TRUE(target.isReady());
    window->show();
    ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
    const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->position(), VoicePasteLayout::panelOrigin(workArea));
    EXPECT_EQ(window->size(), QSize(276, 48));
    EXPECT_TRUE(waitUntil([&] { return window->opacity() == 1.0; })) << "faded in";

    spin(300ms);
    EXPECT_TRUE(target.waitUntilFrontmost(1000ms)) << "the application being dictated into keeps the focus";
    EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
    EXPECT_FALSE(window->isActive());
    EXPECT_TRUE(window->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(window->flags().testFlag(Qt::WindowStaysOnTopHint));

    // What the screen reader hears.
    QProcess dump;
    dump.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KELM_SOURCE_DIR "/tests/support/a11y_tree.py"),
                                                    QString::number(QCoreApplication::applicationPid())});
    ASSERT_TRUE(waitUntil([&] { return dump.state() == QProcess::NotRunning; }, 60s));
    QStringList names;
    for (const QByteArray& line : dump.readAllStandardOutput().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        names << entry.value(QStringLiteral("name")).toString();
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Listening..."))) << names.join(QLatin1Char('|')).toStdString();

    window->hide();
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, 2000ms)) << "ordered out after the fade";
    EXPECT_FALSE(window->isPollingLevel());
}

TEST_P(VoicePasteWindowTest, EachStateShowsItsContentAndTheMeterFollowsTheLevelOnlyWhileRecording)
{
    window->show();
    ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
    EXPECT_TRUE(window->isPollingLevel());

    // Recording: the meter moves with the microphone.
    level = 0.5f;
    ASSERT_TRUE(waitUntil([&] { return window->viewModel()->audioLevel() == 0.5f; }, 1000ms));
    EXPECT_TRUE(item("meter")->isVisible());
    EXPECT_FALSE(item("spinner")->isVisible());
    EXPECT_FALSE(item("warningSymbol")->isVisible());
    EXPECT_EQ(status(), QStringLiteral("Listening..."));
    // The bars ease to their heights over a few frames, which a loaded
    // machine draws late.
    const std::array<double, 4> expected{8.5, 10.6, 9.4, 10.0};
    std::array<QQuickItem*, 4> bars{};
    for (int i = 0; i < 4; ++i) {
        bars[std::size_t(i)] = find(qobject_cast<QQuickItem*>(window->rootObject()), QStringLiteral("bar%1").arg(i));
        ASSERT_NE(bars[std::size_t(i)], nullptr);
    }
    const auto settled = [&] {
        for (std::size_t i = 0; i < bars.size(); ++i)
            if (std::abs(bars[i]->height() - expected[i]) > 0.01)
                return false;
        return true;
    };
    waitUntil(settled, 5000ms);
    for (std::size_t i = 0; i < bars.size(); ++i)
        EXPECT_NEAR(bars[i]->height(), expected[i], 0.01) << "bar " << i;
    const QColor primary = item("status")->property("color").value<QColor>();
    EXPECT_GE(contrast(primary, GetParam().window), 4.5);
    saveScreenshot(QStringLiteral("recording"));

    // Transcribing: the spinner, and the level stays 0 whatever the microphone says.
    window->updateContent(VoicePasteState::transcribing, std::nullopt);
    EXPECT_EQ(window->viewModel()->audioLevel(), 0.0f);
    spin(200ms);
    EXPECT_EQ(window->viewModel()->audioLevel(), 0.0f);
    EXPECT_TRUE(window->isPollingLevel());
    EXPECT_TRUE(item("spinner")->isVisible());
    EXPECT_FALSE(item("meter")->isVisible());
    EXPECT_EQ(status(), QStringLiteral("Transcribing..."));
    saveScreenshot(QStringLiteral("transcribing"));

    // A message: the warning symbol and the text in the secondary colour.
    window->updateContent(VoicePasteState::idle, QStringLiteral("No speech detected"));
    EXPECT_TRUE(item("warningSymbol")->isVisible());
    EXPECT_FALSE(item("meter")->isVisible());
    EXPECT_FALSE(item("spinner")->isVisible());
    EXPECT_EQ(status(), QStringLiteral("No speech detected"));
    const QColor secondary = item("status")->property("color").value<QColor>();
    EXPECT_NE(secondary, primary);
    EXPECT_GE(contrast(secondary, GetParam().window), 3.0) << "still readable";
    saveScreenshot(QStringLiteral("no-speech"));

    // Back to recording: the message is gone and the meter is back.
    window->updateContent(VoicePasteState::recording, std::nullopt);
    EXPECT_TRUE(item("meter")->isVisible());
    EXPECT_FALSE(item("warningSymbol")->isVisible());
    EXPECT_TRUE(waitUntil([&] { return window->viewModel()->audioLevel() == 0.5f; }, 1000ms));
}

TEST_P(VoicePasteWindowTest, ShowingAgainDuringTheFadeOutKeepsThePillOnScreen)
{
    window->show();
    ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
    window->hide();
    window->show();
    spin(400ms);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(waitUntil([&] { return window->opacity() == 1.0; }));
    EXPECT_TRUE(window->isPollingLevel());
}

INSTANTIATE_TEST_SUITE_P(Palettes, VoicePasteWindowTest, ::testing::Values(desktopPalette()),
                         [](const auto& info) { return std::string(*info.param.name ? "Dark" : "Light"); });

} // namespace
