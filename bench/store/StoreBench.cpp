// The store at the size of a long-used history: 10,000 conversations of 20
// messages each. Goals on a developer machine: listing every conversation
// under 30 ms, saving one exchange under 2 ms.
//
// The file lives in a temporary folder on the same file system as the
// working directory (KELM_BENCH_DIR overrides it), so the fsync of each
// commit is real.
#include "Core/Persistence/ModelStore.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kConversations = 10'000;
constexpr int kMessagesPerConversation = 20;

QString sentence(int n)
{
    return QStringLiteral("Message %1: please look at the selected paragraph and suggest a clearer wording for it, "
                          "keeping the tone friendly and the length about the same as the original text.")
        .arg(n);
}

// The populated file, built once per run.
class Population {
public:
    static Population& shared()
    {
        static Population population;
        return population;
    }

    QString path() const { return m_dir.filePath(QStringLiteral("KelmData.sqlite")); }
    const QList<Conversation>& conversations() const { return m_conversations; }

private:
    Population()
        : m_dir(QDir(qEnvironmentVariable("KELM_BENCH_DIR", QDir::currentPath())).filePath(QStringLiteral("kelm-bench-XXXXXX")))
    {
        if (!m_dir.isValid()) {
            std::fprintf(stderr, "cannot create the bench folder\n");
            std::exit(1);
        }
        StoreError error;
        auto store = ModelStore::open(path(), &error);
        if (!store) {
            std::fprintf(stderr, "%s\n", qPrintable(error.description()));
            std::exit(1);
        }
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
        const QByteArray segments = MessageContentCoding::encode(
            QList<MessageSegment>{MessageSegment::makeText(sentence(0) + sentence(1))});
        store->transaction([&] {
            for (int c = 0; c < kConversations; ++c) {
                Conversation conversation(QStringLiteral("Conversation about topic %1").arg(c));
                conversation.createdAt = start.addSecs(qint64(c) * 3000);
                conversation.updatedAt = conversation.createdAt.addSecs(600);
                QList<ChatMessage> messages;
                for (int m = 0; m < kMessagesPerConversation; ++m) {
                    ChatMessage message(m % 2 ? MessageRole::assistant : MessageRole::user, sentence(m));
                    message.createdAt = conversation.createdAt.addSecs(m * 30);
                    if (m % 2)
                        message.segmentsData = segments;
                    messages << message;
                }
                if (!store->saveChat(conversation, messages))
                    return false;
                m_conversations << conversation;
            }
            return true;
        });
    }

    QTemporaryDir m_dir;
    QList<Conversation> m_conversations;
};

// One chat turn saved: the user's message, the answer and the conversation's
// new update time, in one transaction.
void BM_InsertExchange(benchmark::State& state)
{
    Population& population = Population::shared();
    auto store = ModelStore::open(population.path());
    Conversation conversation = population.conversations().at(kConversations / 2);
    int turn = 0;
    for (auto _ : state) {
        ChatMessage question(MessageRole::user, sentence(++turn));
        question.conversationId = conversation.id;
        ChatMessage answer(MessageRole::assistant, sentence(++turn));
        answer.conversationId = conversation.id;
        answer.setSegments(QList<MessageSegment>{MessageSegment::makeText(answer.content)});
        conversation.updatedAt = QDateTime::currentDateTimeUtc();
        const bool ok = store->transaction(
            [&] { return store->save(question) && store->save(answer) && store->save(conversation); });
        if (!ok)
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_InsertExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same turn saved with the whole message list handed over: only the two
// new messages are inserted, but every other one is looked up. A chat session
// hands over only the turn's new messages (bench_turn_save).
void BM_SaveChatWithHistory(benchmark::State& state)
{
    Population& population = Population::shared();
    auto store = ModelStore::open(population.path());
    Conversation conversation = population.conversations().at(kConversations / 3);
    QList<ChatMessage> messages = store->fetchMessages(conversation.id);
    int turn = 0;
    for (auto _ : state) {
        turn += 2;
        messages << ChatMessage(MessageRole::user, sentence(turn - 1))
                 << ChatMessage(MessageRole::assistant, sentence(turn));
        conversation.updatedAt = QDateTime::currentDateTimeUtc();
        if (!store->saveChat(conversation, messages))
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveChatWithHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chat-history list: every conversation, newest first, with its title and
// dates.
void BM_ListConversations(benchmark::State& state)
{
    Population& population = Population::shared();
    auto store = ModelStore::open(population.path());
    for (auto _ : state) {
        const QList<Conversation> list = store->fetchConversations();
        if (list.size() < kConversations)
            state.SkipWithError("missing conversations");
        benchmark::DoNotOptimize(list.constFirst().title);
    }
    state.counters["conversations"] = double(store->fetchConversations().size());
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond);

// Opening one conversation's messages (the chat pane).
void BM_FetchMessages(benchmark::State& state)
{
    Population& population = Population::shared();
    auto store = ModelStore::open(population.path());
    const QUuid id = population.conversations().at(42).id;
    for (auto _ : state)
        benchmark::DoNotOptimize(store->fetchMessages(id));
}
BENCHMARK(BM_FetchMessages)->Unit(benchmark::kMicrosecond);

// Opening the store file at start-up.
void BM_OpenStore(benchmark::State& state)
{
    Population& population = Population::shared();
    for (auto _ : state) {
        auto store = ModelStore::open(population.path());
        if (!store)
            state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
