// A 60,000-character Markdown answer streamed in 4-character deltas: the cost
// of one delta near the start and near the end of the answer. Goal: flat,
// under 1 ms per delta at the end. A full parse of the whole answer is
// measured alongside, as the cost each delta would have without reuse.
#include "Features/Markdown/MarkdownBlockModel.h"
#include "Features/Markdown/MarkdownDocument.h"
#include "Features/Markdown/MarkdownParser.h"
#include "Features/Markdown/MarkdownQml.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

constexpr qsizetype kAnswerLength = 60000;
constexpr qsizetype kDelta = 4;
constexpr qsizetype kWindow = 2000;   // characters streamed per measured stretch

// An answer as models write them: sections with a heading, paragraphs with
// inline markup, a list, a code block, a table and a quote.
QString mixedAnswer()
{
    static const QString text = [] {
        QString out;
        for (int section = 1; out.size() < kAnswerLength; ++section) {
            out += QStringLiteral("## Step %1: configure the service\n\n").arg(section);
            out += QStringLiteral(
                "To get this working you first need to open `config.toml` and set **listen_address** to the "
                "address of your machine. The *default* value binds to every interface, which is rarely what "
                "you want; see [the documentation](https://example.com/docs/config) for the details. Keep the "
                "file under version control so that ~~mistakes~~ changes can be reviewed.\n\n");
            out += QStringLiteral(
                "- Make sure the port `%1` is free\n- Create the data folder with `mkdir -p data`\n"
                "- Restart the service\n  - on systemd: `systemctl restart app`\n  - elsewhere: run it by hand\n"
                "- [x] Check the logs\n- [ ] Enable monitoring\n\n").arg(8000 + section);
            out += QStringLiteral(
                "```python\nimport socket\n\n\ndef port_is_free(port: int) -> bool:\n"
                "    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:\n"
                "        try:\n            s.bind((\"127.0.0.1\", port))\n        except OSError:\n"
                "            return False\n    return True\n\n\nprint(port_is_free(%1))\n```\n\n").arg(8000 + section);
            out += QStringLiteral(
                "| Setting | Default | Meaning |\n|:--------|:-------:|--------:|\n"
                "| `listen_address` | `0.0.0.0` | where to listen |\n| `port` | %1 | TCP port |\n"
                "| `workers` | 4 | threads serving requests |\n\n").arg(8000 + section);
            out += QStringLiteral(
                "> **Note:** changes take effect after a restart. If the service does not come back, look at "
                "the last lines of its log.\n\n");
        }
        out.truncate(kAnswerLength);
        return out;
    }();
    return text;
}

// The other common shape: the whole answer is one long code block.
QString codeAnswer()
{
    static const QString text = [] {
        QString out = QStringLiteral("```cpp\n");
        for (int i = 0; out.size() < kAnswerLength; ++i)
            out += QStringLiteral("    const int value%1 = compute(%1) * factor;  // step %1\n").arg(i);
        out.truncate(kAnswerLength);
        return out;
    }();
    return text;
}

QString answer(int shape)
{
    return shape == 0 ? mixedAnswer() : codeAnswer();
}

// Streams the window [from, from + kWindow) delta by delta, timing each
// update only; the document is brought back to `from` untimed when the
// window is used up. The grown texts are made beforehand, as the caller's
// copy of the answer is not ours to measure.
template <typename Target, typename Update>
void streamWindow(benchmark::State& state, Target makeTarget, Update update)
{
    const QString text = answer(int(state.range(0)));
    const qsizetype from = state.range(1);
    QList<QString> steps;
    for (qsizetype pos = from + kDelta; pos <= from + kWindow; pos += kDelta)
        steps.append(text.left(pos));
    decltype(makeTarget()) target;
    qsizetype next = steps.size();   // forces a reset on the first iteration
    for (auto _ : state) {
        if (next == steps.size()) {
            target = makeTarget();
            update(*target, text.left(from));
            next = 0;
        }
        const QString& grown = steps.at(next++);
        const auto start = std::chrono::steady_clock::now();
        update(*target, grown);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["chars"] = double(from);
    state.SetLabel(state.range(0) == 0 ? "mixed answer" : "one code block");
}

// {shape, where the measured stretch starts}: near the start and at the end.
void Windows(benchmark::internal::Benchmark* b)
{
    for (int shape : {0, 1})
        for (qsizetype from : {qsizetype(0), kAnswerLength - kWindow})
            b->Args({shape, from});
}

void BM_DocumentDelta(benchmark::State& state)
{
    streamWindow(
        state,
        [] { return std::make_unique<MarkdownDocument>(); },
        [](MarkdownDocument& doc, const QString& text) { benchmark::DoNotOptimize(doc.setText(text)); });
}
BENCHMARK(BM_DocumentDelta)->Apply(Windows)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ModelDelta(benchmark::State& state)
{
    streamWindow(
        state,
        [] { return std::make_unique<MarkdownBlockModel>(); },
        [](MarkdownBlockModel& model, const QString& text) { model.setMarkdown(text); });
}
BENCHMARK(BM_ModelDelta)->Apply(Windows)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The view too: MarkdownContent's delegates follow the model (bindings, new
// rows, TextEdit text); layout and drawing happen later, per frame.
struct QmlView {
    QmlView()
    {
        registerMarkdownQmlTypes();
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport \"qrc:/Features/Markdown\"\nMarkdownContent { width: 700 }",
                          QUrl(QStringLiteral("qrc:/bench/View.qml")));
        item.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!item)
            qFatal("%s", qPrintable(component.errorString()));
    }
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> item;
};

void BM_ViewDelta(benchmark::State& state)
{
    streamWindow(
        state,
        [] { return std::make_unique<QmlView>(); },
        [](QmlView& view, const QString& text) { view.item->setProperty("content", text); });
}
BENCHMARK(BM_ViewDelta)->Apply(Windows)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FullParse(benchmark::State& state)
{
    const QString text = answer(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(MarkdownParser::parse(text));
    state.counters["chars"] = double(text.size());
}
BENCHMARK(BM_FullParse)->Unit(benchmark::kMicrosecond);

}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
