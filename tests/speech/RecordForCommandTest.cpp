// A command that asks for a spoken transcript while another command's
// recording is still starting: every request gets exactly one answer.
#include "FakeSpeech.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/VoicePaste/VoicePasteController.h"

#include <gtest/gtest.h>

TEST(RecordForCommand, ASecondRequestWhileTheFirstStartsAnswersTheFirstAtOnce)
{
    FakeMicrophone mic;
    auto fakeEngines = std::make_unique<FakeEngines>();
    // The manager takes ownership below; this plain pointer keeps the fake within the test's
    // reach.
    FakeEngines* engines = fakeEngines.get();
    engines->present.insert(SpeechModelSelection{}.key());
    // Loads stay pending until released, which holds the first request in the middle of its start.
    engines->holdLoads = true;
    AppState::Services services;
    services.sttManager = new SpeechToTextManager(
        SpeechToTextManager::Dependencies{std::move(fakeEngines), mic.factory(), std::make_unique<FakeClock>()});
    services.owned = {services.sttManager};
    AppState state(std::move(services));
    VoicePasteController voice(&state);

    QList<std::optional<QString>> first, second;
    voice.recordForCommand([&](std::optional<QString> text) { first << text; });
    ASSERT_TRUE(engines->loadWaiting()) << "the first start waits for the model";
    voice.recordForCommand([&](std::optional<QString> text) { second << text; });
    // Checked without settling in between, so the first answer has to come from within the second
    // call.
    ASSERT_EQ(first.size(), 1) << "answered at once";
    EXPECT_EQ(first[0], std::nullopt);
    EXPECT_TRUE(second.isEmpty());

    engines->holdLoads = false;
    // The load begun for the first request now finishes, and the recording it starts belongs to
    // the second.
    engines->releaseLoads();
    settle();
    ASSERT_TRUE(state.sttManager()->isRecording());
    EXPECT_EQ(voice.state(), VoicePasteController::State::recording);
    EXPECT_TRUE(voice.isRecordingForCommand());

    mic.deliver(std::vector<float>(8000, 0.1f), 16000);
    // Half a second of sound is in; the transcript must be queued before toggle() stops the
    // recording and asks for it.
    engines->runtimes.front()->script.push_back(SpeechEngineOutcome{QStringLiteral("draft a reply"), {}, false});
    voice.toggle();
    // Settles at most 50 times, so a lost answer fails the test instead of hanging it.
    for (int i = 0; i < 50 && second.isEmpty(); ++i)
        settle();
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0], QStringLiteral("draft a reply"));
    EXPECT_EQ(first.size(), 1) << "never answered twice";
}
