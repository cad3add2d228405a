// A streamed answer reaches the transcript's live element at most once per
// frame: thousands of deltas arriving together are one update, the live text
// is the answer exactly, and the stored message too.
#include "chat/ChatTestSupport.h"

#include "Features/Chat/ChatTranscriptModel.h"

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
