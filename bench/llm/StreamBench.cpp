// SSE parsing and part dispatch on a recorded ~10 MB stream of each
// dialect, fed in 16 KB reads as the network would. Goal: well above
// 200 MB/s and no allocation per byte; the counters report allocations per
// KiB and per event (an event is one delta of a few characters).
#include "llm/SseParser.h"
#include "llm/detail/Dialect.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

// Every heap allocation goes through malloc (Qt's containers call it
// directly, operator new calls it too); count them all. glibc lets a program
// interpose these and reach the real ones by their __libc_ names.
namespace {
// The constructor is constexpr, so the counter is ready before dynamic initialisation, when
// library start-up code may already call malloc. Relaxed atomic additions are enough because only
// the total matters, not its order against other memory.
std::atomic<long long> g_allocations{0};
}
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
// Counts the call, then forwards it to glibc. Nothing in these wrappers may allocate, because that
// would call them again without end.
void* malloc(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
// One call counts as one allocation, even when glibc grows the block in place, so a buffer that
// grows step by step adds one per step.
void* realloc(void* p, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
// Releases are not counted. They still have to go to the allocator that the three functions above
// took the memory from.
void free(void* p)
{
    __libc_free(p);
}
}

namespace {

// 10 MiB is 640 reads of 16 KiB. A recording stops growing only after passing the target, so one
// run takes at least 641 reads, the last one shorter.
constexpr qsizetype targetBytes = 10 * 1024 * 1024;
constexpr qsizetype readSize = 16 * 1024;

// Deltas of a few characters, as models send them.
const char* const words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".",
                             " Ünïcödé", " text", " 😀", " streams", "\n\n", " in", " small", " pieces", ","};

// Wraps one delta in the full envelope, so a word of a few characters still costs a whole JSON
// object to parse. Compact output has no raw line breaks and the "\n\n" word is escaped inside its
// string, so the blank line added at the end is the only one in the event.
QByteArray openAiChunk(const QJsonObject& delta, const QJsonValue& finish = QJsonValue::Null)
{
    const QJsonObject chunk{{"id", "chatcmpl-9xQ2ab3CdEfGhIjKlMnOpQrStUv"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1718000000},
                            {"model", "gpt-4o-2024-08-06"},
                            {"system_fingerprint", "fp_abc123def4"},
                            {"choices", QJsonArray{QJsonObject{{"index", 0},
                                                               {"delta", delta},
                                                               {"logprobs", QJsonValue::Null},
                                                               {"finish_reason", finish}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

// The name goes on the event line only. Callers repeat it as "type" in the JSON, and the two have
// to agree.
QByteArray anthropicEvent(const char* name, const QJsonObject& json)
{
    return QByteArray("event: ") + name + "\ndata: " + QJsonDocument(json).toJson(QJsonDocument::Compact) + "\n\n";
}

struct Recording
{
    QByteArray bytes;
    // Divisor for allocs_per_event. Each recording decides what it counts here.
    qint64 events = 0;
};

// Reasoning, then text, then a tool call, repeated: one long multi-part answer.
const Recording& openAiRecording()
{
    // Built once, on first use, and kept until exit, so the returned reference stays valid. The
    // benchmarks fetch it before reading the allocation counter, which keeps the cost of building
    // it out of their figures.
    static const Recording rec = [] {
        Recording r;
        int i = 0;
        while (r.bytes.size() < targetBytes) {
            const QString w = QString::fromUtf8(words[i++ % std::size(words)]);
            // i has already been advanced here. The first 199 deltas are reasoning, i = 200 to
            // 1799 gives 1,600 text deltas, 1800 to 1999 gives 200 tool call pieces, and at 2000
            // the cycle restarts with reasoning.
            const int phase = (i / 200) % 10;
            if (phase == 0)
                r.bytes += openAiChunk(QJsonObject{{"reasoning_content", w}});
            else if (phase == 9)
                r.bytes += openAiChunk(QJsonObject{
                    {"tool_calls", QJsonArray{QJsonObject{{"index", 0}, {"function", QJsonObject{{"arguments", w}}}}}}});
            else
                r.bytes += openAiChunk(QJsonObject{{"content", w}});
            ++r.events;
        }
        // The closing chunk has an empty delta and carries the finish reason. It and the [DONE]
        // line are events of their own, hence the two added below.
        r.bytes += openAiChunk(QJsonObject{}, "stop") + "data: [DONE]\n\n";
        r.events += 2;
        return r;
    }();
    return rec;
}

const Recording& anthropicRecording()
{
    // Only the text deltas are counted as events here. Start, stop and ping events add to the
    // bytes and to the allocations, but not to the divisor.
    static const Recording rec = [] {
        Recording r;
        // The message and its block 0 are opened before any delta, since every delta below refers
        // to index 0. The closing events follow in the reverse order.
        r.bytes += anthropicEvent("message_start",
                                  QJsonObject{{"type", "message_start"},
                                              {"message", QJsonObject{{"id", "msg_01"}, {"usage", QJsonObject{{"input_tokens", 10}}}}}});
        r.bytes += anthropicEvent("content_block_start",
                                  QJsonObject{{"type", "content_block_start"}, {"index", 0},
                                              {"content_block", QJsonObject{{"type", "text"}, {"text", ""}}}});
        int i = 0;
        while (r.bytes.size() < targetBytes) {
            const QString w = QString::fromUtf8(words[i++ % std::size(words)]);
            r.bytes += anthropicEvent("content_block_delta",
                                      QJsonObject{{"type", "content_block_delta"},
                                                  {"index", 0},
                                                  {"delta", QJsonObject{{"type", "text_delta"}, {"text", w}}}});
            // i was advanced above, so a ping follows the 500th delta, the 1,000th and so on,
            // placing events without text in the middle of a block.
            if (i % 500 == 0)
                r.bytes += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
            ++r.events;
        }
        r.bytes += anthropicEvent("content_block_stop", QJsonObject{{"type", "content_block_stop"}, {"index", 0}});
        r.bytes += anthropicEvent("message_delta", QJsonObject{{"type", "message_delta"},
                                                              {"delta", QJsonObject{{"stop_reason", "end_turn"}}},
                                                              {"usage", QJsonObject{{"output_tokens", 100}}}});
        r.bytes += anthropicEvent("message_stop", QJsonObject{{"type", "message_stop"}});
        return r;
    }();
    return rec;
}

// Turns totals over all iterations into figures for one run, so it must be called after the loop.
// With a recording of 10,240 KiB, 20,480 allocations over 2 runs give 1 per KiB.
void report(benchmark::State& state, const Recording& rec, long long allocations)
{
    const double runs = double(state.iterations());
    state.SetBytesProcessed(int64_t(runs * double(rec.bytes.size())));
    state.counters["allocs_per_KiB"] = double(allocations) / runs / (double(rec.bytes.size()) / 1024.0);
    state.counters["allocs_per_event"] = double(allocations) / runs / double(rec.events);
}

void BM_SseParse(benchmark::State& state)
{
    const Recording& rec = openAiRecording();
    qint64 events = 0;
    // Summing the events with data gives the callback a visible result, which DoNotOptimize keeps
    // alive after the loop.
    llm::SseParser parser([&](const llm::SseEvent& ev) { events += ev.data.size() > 0; });
    // Read after the recording and the parser exist, so only what the loop allocates is counted.
    const long long before = g_allocations.load();
    for (auto _ : state) {
        // One parser serves all the iterations, so each run has to start by clearing the state of
        // the previous one.
        parser.reset();
        // Reads are cut at fixed offsets, not at event boundaries, so an event can be split
        // between two feeds. The minimum shortens the last read, because sliced() may not reach
        // past the end.
        for (qsizetype pos = 0; pos < rec.bytes.size(); pos += readSize)
            parser.feed(QByteArrayView(rec.bytes).sliced(pos, std::min(readSize, rec.bytes.size() - pos)));
        parser.finish();
    }
    benchmark::DoNotOptimize(events);
    report(state, rec, g_allocations.load() - before);
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond);

// Parsing, decoding and handing every part to a consumer that looks at it.
void decodeAndDispatch(benchmark::State& state, llm::Dialect dialect, const Recording& rec)
{
    qint64 parts = 0, chars = 0;
    const long long before = g_allocations.load();
    for (auto _ : state) {
        // Unlike the parser above, the decoder is made anew for each run, so its construction is
        // part of both the time and the allocation count.
        auto decoder = llm::detail::makeDecoder(dialect, [&](llm::StreamPart&& part) {
            ++parts;
            std::visit(
                [&](const auto& p) {
                    using T = std::decay_t<decltype(p)>;
                    // Text and reasoning have their characters added up, which makes the consumer
                    // read the part. Other kinds only raise the part count.
                    if constexpr (std::is_same_v<T, llm::TextDelta> || std::is_same_v<T, llm::ReasoningDelta>)
                        chars += p.text.size();
                },
                part);
        });
        for (qsizetype pos = 0; pos < rec.bytes.size(); pos += readSize)
            decoder->feed(QByteArrayView(rec.bytes).sliced(pos, std::min(readSize, rec.bytes.size() - pos)));
        decoder->finish();
        // Checked once per run, after the whole stream has gone through, so that a failed decode
        // is reported as an error and not as a fast time.
        if (decoder->failed())
            state.SkipWithError("the recorded stream failed to decode");
    }
    benchmark::DoNotOptimize(chars);
    report(state, rec, g_allocations.load() - before);
    // The total is divided by the iterations, giving the parts in one pass over the recording.
    state.counters["parts"] = double(parts) / double(state.iterations());
}

void BM_OpenAIDecodeDispatch(benchmark::State& state)
{
    decodeAndDispatch(state, llm::Dialect::OpenAIChat, openAiRecording());
}
BENCHMARK(BM_OpenAIDecodeDispatch)->Unit(benchmark::kMillisecond);

void BM_AnthropicDecodeDispatch(benchmark::State& state)
{
    decodeAndDispatch(state, llm::Dialect::AnthropicMessages, anthropicRecording());
}
BENCHMARK(BM_AnthropicDecodeDispatch)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
