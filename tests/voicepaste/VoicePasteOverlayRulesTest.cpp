// The voice-paste pill's rules: the level meter's bar heights, where the
// pill sits on the work area, and which content its view model shows.
#include "Features/VoicePaste/VoicePasteViewModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace {

struct BarCase {
    double level;
    std::array<double, 4> heights;
};

class BarHeights : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarHeights, FollowTheLevelWithinFourToSixteenPixels)
{
    const std::array<double, 4> got = VoicePasteLayout::barHeights(GetParam().level);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], GetParam().heights[i], 1e-9) << "bar " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, BarHeights,
    ::testing::Values(
        // Silence still shows short bars (the level is held at 0.08 at least).
        BarCase{0.0, {4.72, 5.056, 4.864, 4.96}}, BarCase{0.05, {4.72, 5.056, 4.864, 4.96}},
        BarCase{-3.0, {4.72, 5.056, 4.864, 4.96}},
        BarCase{std::numeric_limits<double>::quiet_NaN(), {4.72, 5.056, 4.864, 4.96}},
        BarCase{0.5, {8.5, 10.6, 9.4, 10.0}},
        // Loud: the second and fourth bars reach the top, the others stay shorter.
        BarCase{1.0, {13.0, 16.0, 14.8, 16.0}}, BarCase{2.0, {13.0, 16.0, 14.8, 16.0}},
        BarCase{std::numeric_limits<double>::infinity(), {13.0, 16.0, 14.8, 16.0}}));

TEST(VoicePastePlacement, CentredOnTheWorkAreaWithItsBottomEdge80PixelsAboveTheWorkAreasBottom)
{
    // A 1920 × 1080 screen with a 25-pixel panel at the bottom.
    const QPoint origin = VoicePasteLayout::panelOrigin(QRect(0, 0, 1920, 1055));
    EXPECT_EQ(origin.x(), 822);
    EXPECT_EQ(1080 - (origin.y() + VoicePasteLayout::panelHeight), 105) << "105 pixels above the screen's bottom";
    // A second screen to the right, with a panel at the top.
    EXPECT_EQ(VoicePasteLayout::panelOrigin(QRect(1920, 30, 1280, 994)), QPoint(1920 + 502, 30 + 994 - 80 - 48));
}

TEST(VoicePasteViewModel, AMessageWinsOverTheStateAndClearingItBringsTheMeterBack)
{
    struct Case {
        VoicePasteState state;
        std::optional<QString> message;
        VoicePasteViewModel::Content content;
        QString text;
    };
    const QString noSpeech = QStringLiteral("No speech detected");
    const QList<Case> cases{
        {VoicePasteState::idle, noSpeech, VoicePasteViewModel::Content::message, noSpeech},
        {VoicePasteState::transcribing, noSpeech, VoicePasteViewModel::Content::message, noSpeech},
        {VoicePasteState::transcribing, std::nullopt, VoicePasteViewModel::Content::spinner, QStringLiteral("Transcribing...")},
        {VoicePasteState::recording, std::nullopt, VoicePasteViewModel::Content::meter, QStringLiteral("Listening...")},
        {VoicePasteState::idle, std::nullopt, VoicePasteViewModel::Content::meter, QStringLiteral("Listening...")},
        {VoicePasteState::pasting, std::nullopt, VoicePasteViewModel::Content::meter, QStringLiteral("Listening...")},
    };
    VoicePasteViewModel model;
    for (const Case& c : cases) {
        model.setState(c.state);
        model.setErrorMessage(c.message);
        EXPECT_EQ(model.content(), c.content) << c.text.toStdString();
        EXPECT_EQ(model.statusText(), c.text);
    }
}

TEST(VoicePasteViewModel, AnUnchangedLevelNotifiesNobody)
{
    VoicePasteViewModel model;
    QSignalSpy levels(&model, &VoicePasteViewModel::audioLevelChanged);
    model.setAudioLevel(0);
    EXPECT_EQ(levels.count(), 0);
    model.setAudioLevel(0.4f);
    model.setAudioLevel(0.4f);
    EXPECT_EQ(levels.count(), 1);
    EXPECT_EQ(model.barHeightList().size(), 4);
}

} // namespace
