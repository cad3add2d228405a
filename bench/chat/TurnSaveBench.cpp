// Saving a chat turn: the user's message and the answer written to a stored
// conversation that already holds 20 or 3,000 messages. Goal: flat in the
// conversation's length, under 1 ms plus the commit's fsync (BM_CommitAlone
// is that floor on the same file system).
//
// The file lives in a temporary folder under the working directory
// (KELM_BENCH_DIR overrides it), so the fsync of each commit is real.
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"
#include "Features/AppServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

QString benchFolder()
{
    return QDir(qEnvironmentVariable("KELM_BENCH_DIR", QDir::currentPath())).filePath(QStringLiteral("kelm-bench-XXXXXX"));
}

QString sentence(int n)
{
    return QStringLiteral("Message %1: please look at the selected paragraph and suggest a clearer wording for it, "
                          "keeping the tone friendly and the length about the same as the original text.")
        .arg(n);
}

// A one-delta answer; notes when the session asks for the part after the
// last, which is when the turn's end (and its save) begins.
class ShortAnswer final : public ChatPartStream {
public:
    ShortAnswer(int turn, QElapsedTimer* clock, qint64* endedAt)
        : m_turn(turn)
        , m_clock(clock)
        , m_endedAt(endedAt)
    {
    }
    QCoro::Task<std::optional<llm::StreamPart>> next() override
    {
        switch (m_step++) {
        case 0:
            co_return llm::StreamPart(llm::TextDelta{QStringLiteral("t"), sentence(m_turn)});
        case 1: {
            llm::Finish done;
            done.finishReason = llm::FinishReason::Stop;
            co_return llm::StreamPart(done);
        }
        default:
            *m_endedAt = m_clock->nsecsElapsed();
            co_return std::nullopt;
        }
    }
    std::optional<QString> failure() const override { return std::nullopt; }
    void cancel() override {}

private:
    int m_turn;
    QElapsedTimer* m_clock;
    qint64* m_endedAt;
    int m_step = 0;
};

struct Fixture {
    QTemporaryDir dir{benchFolder()};
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<AppState> appState;

    Fixture()
    {
        if (!dir.isValid()) {
            std::fprintf(stderr, "cannot create the bench folder\n");
            std::exit(1);
        }
        store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
        appState = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        appState->setModelContainer(store.get());
    }

    Conversation storedConversation(int messages)
    {
        Conversation conversation(QStringLiteral("A long chat"));
        QList<ChatMessage> list;
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int m = 0; m < messages; ++m) {
            ChatMessage message(m % 2 ? MessageRole::assistant : MessageRole::user, sentence(m));
            message.createdAt = start.addMSecs(m);
            list << message;
        }
        if (!store->saveChat(conversation, list))
            std::exit(1);
        return conversation;
    }
};

// One turn in a conversation of `range(0)` stored messages, timed from the
// end of the answer's stream to the end of the turn: the answer appended to
// the chat and the conversation saved.
void BM_TurnSave(benchmark::State& state)
{
    Fixture fixture;
    const Conversation conversation = fixture.storedConversation(int(state.range(0)));
    QElapsedTimer clock;
    clock.start();
    qint64 endedAt = 0;
    int turn = 0;
    SharedChatSession::Dependencies deps;
    deps.streamFactory = [&](ChatStreamRequest) { return std::make_unique<ShortAnswer>(turn, &clock, &endedAt); };
    SharedChatSession session(fixture.appState.get(), conversation, std::move(deps));
    if (session.messages().size() != state.range(0)) {
        state.SkipWithError("conversation not loaded");
        return;
    }
    for (auto _ : state) {
        ++turn;
        bool done = false;
        qint64 finishedAt = 0;
        session.appendMessage(ChatMessage(MessageRole::user, sentence(turn)));
        session.startStreaming(std::nullopt, std::nullopt, {}, std::nullopt,
                               [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); },
                               [&] {
                                   finishedAt = clock.nsecsElapsed();
                                   done = true;
                               });
        while (!done)
            QCoreApplication::processEvents();
        state.SetIterationTime(double(finishedAt - endedAt) / 1e9);
    }
    if (session.messages().size() != state.range(0) + 2 * turn || session.errorMessage())
        state.SkipWithError("a turn was not saved");
}
BENCHMARK(BM_TurnSave)->Arg(20)->Arg(3000)->ArgName("stored")->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor: one conversation row updated in a transaction of its own, with
// its commit and fsync, on the same file system.
void BM_CommitAlone(benchmark::State& state)
{
    Fixture fixture;
    Conversation conversation = fixture.storedConversation(2);
    for (auto _ : state) {
        conversation.updatedAt = QDateTime::currentDateTimeUtc();
        if (!fixture.store->save(conversation))
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_CommitAlone)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
