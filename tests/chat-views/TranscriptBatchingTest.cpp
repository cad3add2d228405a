// A streamed answer reaches the transcript's live element at most once per
// frame: thousands of deltas arriving together are one update, the live text
// is the answer exactly, and the stored message too.
#include "chat/ChatTestSupport.h"

#include "Features/Chat/ChatTranscriptModel.h"
#include "Features/Chat/FrameThrottle.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace chattest;

namespace {

class TranscriptBatching : public ChatTest {};

} // namespace

TEST_F(TranscriptBatching, TenThousandDeltasAtOnceReachTheLiveElementInAFewUpdates)
{
    model.enqueue(Script{{}, std::nullopt, /*stall*/ true});
    auto session = makeSession();
    ChatTranscriptModel transcript;
    transcript.setSession(session.get());
    int liveUpdates = 0;
    QObject::connect(transcript.liveBlocks(), &BubbleBlockModel::blockChanged, [&] { ++liveUpdates; });
    QObject::connect(transcript.liveBlocks(), &QAbstractItemModel::rowsInserted, [&] { ++liveUpdates; });

    int completions = 0;
    start(*session, QStringLiteral("go"), {}, &completions);
    ASSERT_TRUE(spinUntil([&] { return model.turns() == 1; }));
    const auto feed = model.feed(0);
    QString answer;
    for (int i = 0; i < 10000; ++i) {
        const QString delta(QChar(u'a' + i % 26));
        feed->push(text(delta));
        answer += delta;
    }
    ASSERT_TRUE(spinUntil([&] { return feed->partsRead == 10000; }));
    spinFor(60);
    EXPECT_LE(liveUpdates, 5) << "once per frame, not once per delta";
    ASSERT_EQ(transcript.liveBlocks()->count(), 1);
    EXPECT_EQ(transcript.liveBlocks()->blocks().first().text, answer);

    feed->push(finish(llm::FinishReason::Stop, QStringLiteral("stop"), 10000));
    feed->end();
    ASSERT_TRUE(spinUntil([&] { return completions == 1; }));
    ASSERT_EQ(session->messages().size(), 2);
    EXPECT_EQ(session->messages().last().content, answer);
    ASSERT_EQ(conversations().size(), 1);
    const QList<ChatMessage> stored = storedMessages(conversations().first().id);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored.last().content, answer);
    EXPECT_EQ(transcript.messageCount(), 2);
}

TEST_F(TranscriptBatching, ASavedTurnKeepsItsRowsWhenTheNextQuestionIsAsked)
{
    // Saving marks the messages with their conversation; the rows showing
    // them stay the same rows, so the next question lays out only itself
    // (not, again, an answer of megabytes before it).
    model.enqueue(Script{{text(QStringLiteral("The first answer.")), finish()}});
    model.enqueue(Script{{text(QStringLiteral("The second answer.")), finish()}});
    auto session = makeSession();
    ChatTranscriptModel transcript;
    transcript.setSession(session.get());
    ASSERT_EQ(turn(*session, QStringLiteral("First")), 1);
    ASSERT_TRUE(session->activeConversation());
    ASSERT_EQ(transcript.messageCount(), 2);
    const QList<BubbleBlockModel*> before{transcript.blocksAt(0), transcript.blocksAt(1)};
    int removed = 0;
    QObject::connect(&transcript, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });

    ASSERT_EQ(turn(*session, QStringLiteral("Second")), 1);
    ASSERT_EQ(transcript.messageCount(), 4);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(transcript.blocksAt(0), before[0]);
    EXPECT_EQ(transcript.blocksAt(1), before[1]);
    EXPECT_EQ(transcript.data(transcript.index(3), ChatTranscriptModel::ContentRole).toString(),
              QStringLiteral("The second answer."));
}

TEST(FrameThrottle, UpdatesComeAtMostOncePerFrameAndLessOftenForLongTexts)
{
    // Requests every millisecond for 400 ms: a short text is taken about
    // once per frame, a text of several megabytes once per many frames (its
    // update costs that much more).
    auto updatesFor = [](qsizetype size) {
        int updates = 0;
        FrameThrottle throttle([&] { ++updates; });
        throttle.request(size);
        QCoreApplication::processEvents();
        const int first = updates;
        EXPECT_EQ(first, 1) << "the first request after a quiet time runs at once";
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 400) {
            throttle.request(size);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return updates;
    };
    const int shortText = updatesFor(1000);
    const int longText = updatesFor(8 * FrameThrottle::charactersPerFrame);
    EXPECT_LE(shortText, 400 / 16 + 2);
    EXPECT_GE(shortText, 3);
    EXPECT_LE(longText, 400 / (16 * 9) + 2);
    EXPECT_LT(longText, shortText);
}
