// Streaming a long answer into the chat: 60,000 characters in 4-character
// deltas, text, reasoning and tool calls mixed. The cost of one delta must
// not grow with the answer: the counters give the mean time per delta over
// the first and the last 1,000 deltas (goal: under 20 us each, and flat).
#include "Core/AppState.h"
#include "Core/Chat/AnswerSegments.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/SharedChatSession.h"
#include "Features/AppServices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int answerCharacters = 60000;
constexpr int deltaSize = 4;
constexpr int window = 1000; // deltas measured at each end

struct ScriptedPart {
    llm::StreamPart part;
    bool isDelta;
};

QString chunk(int n)
{
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ.");
    QString out;
    for (int i = 0; i < deltaSize; ++i)
        out.append(alphabet.at((n * deltaSize + i) % alphabet.size()));
    return out;
}

// Cycles of 100 deltas (400 characters): a reasoning block of 10, 70 of
// answer text, and one tool call whose input streams in 20 deltas, followed
// by its call and result.
std::vector<ScriptedPart> mixedAnswer()
{
    std::vector<ScriptedPart> parts;
    int n = 0;
    int cycle = 0;
    while (n * deltaSize < answerCharacters) {
        const QString id = QStringLiteral("call_%1").arg(cycle);
        parts.push_back({llm::ReasoningStart{QStringLiteral("r")}, false});
        for (int i = 0; i < 10; ++i)
            parts.push_back({llm::ReasoningDelta{QStringLiteral("r"), chunk(n++)}, true});
        parts.push_back({llm::ReasoningEnd{QStringLiteral("r")}, false});
        for (int i = 0; i < 70; ++i)
            parts.push_back({llm::TextDelta{QStringLiteral("t"), chunk(n++)}, true});
        parts.push_back({llm::ToolInputStart{id, QStringLiteral("search")}, false});
        for (int i = 0; i < 20; ++i)
            parts.push_back({llm::ToolInputDelta{id, chunk(n++)}, true});
        parts.push_back({llm::ToolInputEnd{id}, false});
        parts.push_back({llm::ToolCall{id, QStringLiteral("search"), QJsonObject{{"q", id}}}, false});
        parts.push_back({llm::ToolResult{id, QStringLiteral("search"), QJsonValue(), QJsonValue(QStringLiteral("ok"))}, false});
        ++cycle;
    }
    llm::Finish done;
    done.finishReason = llm::FinishReason::Stop;
    parts.push_back({done, false});
    return parts;
}

const std::vector<ScriptedPart>& script()
{
    static const std::vector<ScriptedPart> parts = mixedAnswer();
    return parts;
}

void feed(StreamingAnswer& answer, const llm::StreamPart& part)
{
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, llm::TextDelta>)
                answer.appendTextDelta(p.text);
            else if constexpr (std::is_same_v<T, llm::ReasoningDelta>)
                answer.appendReasoningDelta(p.text);
            else if constexpr (std::is_same_v<T, llm::ReasoningEnd>)
                answer.endReasoningBlock();
            else if constexpr (std::is_same_v<T, llm::ToolInputStart>)
                answer.upsertToolCall(p.toolCallId, p.toolName, QString(), ToolCallStatus::preparing);
            else if constexpr (std::is_same_v<T, llm::ToolInputDelta>)
                answer.appendToolInputDelta(p.toolCallId, p.delta);
            else if constexpr (std::is_same_v<T, llm::ToolInputEnd>)
                answer.upsertToolCall(p.toolCallId, std::nullopt, std::nullopt, ToolCallStatus::calling);
            else if constexpr (std::is_same_v<T, llm::ToolCall>)
                answer.upsertToolCall(p.toolCallId, p.toolName, AnswerSegments::jsonValueToString(p.input),
                                      ToolCallStatus::calling);
            else if constexpr (std::is_same_v<T, llm::ToolResult>)
                answer.upsertToolCall(p.toolCallId, p.toolName, std::nullopt, AnswerSegments::jsonValueToString(p.output));
        },
        part);
}

// The answer model alone: the time of 1,000 deltas when the answer is
// empty and when it already holds 56,000 characters.
void BM_AnswerSegments(benchmark::State& state)
{
    const auto& parts = script();
    const qsizetype totalDeltas = std::count_if(parts.begin(), parts.end(), [](const ScriptedPart& p) { return p.isDelta; });
    const qsizetype firstDelta = state.range(0) == 0 ? 0 : totalDeltas - window;
    for (auto _ : state) {
        state.PauseTiming();
        StreamingAnswer answer;
        std::size_t i = 0;
        for (qsizetype deltas = 0; i < parts.size() && deltas < firstDelta; ++i) {
            feed(answer, parts[i].part);
            deltas += parts[i].isDelta ? 1 : 0;
        }
        state.ResumeTiming();
        for (qsizetype deltas = 0; i < parts.size() && deltas < window; ++i) {
            feed(answer, parts[i].part);
            deltas += parts[i].isDelta ? 1 : 0;
        }
        benchmark::DoNotOptimize(answer.segments().size());
    }
    state.SetItemsProcessed(state.iterations() * window);
}
BENCHMARK(BM_AnswerSegments)->Arg(0)->Arg(1)->ArgName("atEnd")->Unit(benchmark::kMicrosecond);

// A stream whose parts are all there at once; it notes when each is taken,
// so the time between two takes is what the session spent on the part.
class TimedStream final : public ChatPartStream {
public:
    explicit TimedStream(std::vector<qint64>* takenAt)
        : m_takenAt(takenAt)
    {
        m_clock.start();
    }
    QCoro::Task<std::optional<llm::StreamPart>> next() override
    {
        m_takenAt->push_back(m_clock.nsecsElapsed());
        const auto& parts = script();
        if (m_index >= parts.size())
            co_return std::nullopt;
        co_return parts[m_index++].part;
    }
    std::optional<QString> failure() const override { return std::nullopt; }
    void cancel() override {}

private:
    std::vector<qint64>* m_takenAt;
    QElapsedTimer m_clock;
    std::size_t m_index = 0;
};

// The whole session: part handling, segment updates and change
// notifications (one view connected), from the first delta to the last.
void BM_SessionTurn(benchmark::State& state)
{
    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
    AppState appState(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
    appState.setModelContainer(store.get());
    const auto& parts = script();

    double startSum = 0;
    double endSum = 0;
    for (auto _ : state) {
        std::vector<qint64> takenAt;
        takenAt.reserve(parts.size() + 2);
        SharedChatSession::Dependencies deps;
        deps.streamFactory = [&takenAt](ChatStreamRequest) { return std::make_unique<TimedStream>(&takenAt); };
        SharedChatSession session(&appState, std::nullopt, std::move(deps));
        int notified = 0;
        QObject::connect(&session, &SharedChatSession::streamingSegmentsChanged, [&] { ++notified; });
        bool done = false;
        session.appendMessage(ChatMessage(MessageRole::user, QStringLiteral("Write a long answer")));
        session.startStreaming(std::nullopt, std::nullopt, {}, std::nullopt,
                               [](ModelStore&) { return BuiltSystemPrompt::of(std::nullopt); }, [&] { done = true; });
        while (!done)
            QCoreApplication::processEvents();
        benchmark::DoNotOptimize(notified);

        // Per-delta time: from taking a delta to taking the next part.
        std::vector<double> perDelta;
        for (std::size_t i = 0; i < parts.size() && i + 1 < takenAt.size(); ++i) {
            if (parts[i].isDelta)
                perDelta.push_back(double(takenAt[i + 1] - takenAt[i]) / 1000.0);
        }
        double first = 0;
        double last = 0;
        for (int i = 0; i < window; ++i) {
            first += perDelta[i];
            last += perDelta[perDelta.size() - 1 - i];
        }
        startSum += first / window;
        endSum += last / window;
    }
    state.counters["delta_start_us"] = startSum / double(state.iterations());
    state.counters["delta_end_us"] = endSum / double(state.iterations());
    state.counters["deltas"] = double(std::count_if(parts.begin(), parts.end(), [](const ScriptedPart& p) { return p.isDelta; }));
}
BENCHMARK(BM_SessionTurn)->Unit(benchmark::kMillisecond);

} // namespace
