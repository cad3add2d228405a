// Typing into the prompt editor: a 5,000-character prompt with 50 pills, one
// keystroke at a time in the middle of the text (typing a token that becomes
// a pill, then deleting it, so the size stays). Goal: under 2 ms per
// keystroke.
//
// BM_PromptEditorKeystroke is the editor's own work per keystroke: the key's
// insertion into the text document, looking for tokens in the changed line,
// reading the whole template back and laying the document out again.
// BM_PromptEditorKeystrokeAndSave adds what the command editor does with each
// edit: storing the command's new prompt in a real SQLite store.
#include "Core/Models/Command.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/Commands/PromptTemplate.h"
#include "Features/Settings/Commands/PromptTextDocument.h"

#include <benchmark/benchmark.h>

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// 50 pills spread through about 5,000 characters of prose, in lines.
QString largePrompt()
{
    const auto& variables = PromptTemplate::contextVariables();
    QString out;
    int pill = 0;
    while (out.size() < 5'000) {
        out += QStringLiteral("Summarise the following text in plain words, keeping every number as given ");
        if (pill < 50 && out.size() > pill * 95) {
            out += variables[pill % variables.size()].variable;
            ++pill;
        }
        if (out.size() % 3 == 0)
            out += QLatin1Char('\n');
    }
    return out;
}

struct Editor {
    QTextDocument document;
    PromptTextDocument text;
    QTextCursor caret;

    Editor()
    {
        text.setDocument(&document);
        text.load(largePrompt());
        caret = QTextCursor(&document);
        caret.setPosition(document.characterCount() / 2);
        document.documentLayout()->documentSize();
    }

    // One key: a character, or Backspace for a null character.
    void keystroke(QChar c)
    {
        if (c.isNull())
            caret.deletePreviousChar();
        else
            caret.insertText(QString(c));
        text.flush();
        document.documentLayout()->documentSize();
    }
};

// Typing " {{ocr}}" (the last brace makes a pill), then two Backspaces take
// the pill and the space away again: the prompt keeps its size and pills.
QString keyCycle()
{
    return QStringLiteral(" {{ocr}}") + QChar() + QChar();
}

void BM_PromptEditorKeystroke(benchmark::State& state)
{
    Editor editor;
    const QString typed = keyCycle();
    qsizetype i = 0;
    for (auto _ : state) {
        editor.keystroke(typed[i % typed.size()]);
        ++i;
    }
    state.counters["pills"] = double(editor.document.toRawText().count(QChar::ObjectReplacementCharacter));
    state.counters["characters"] = double(editor.text.plainText().size());
}
BENCHMARK(BM_PromptEditorKeystroke)->Unit(benchmark::kMicrosecond);

void BM_PromptEditorKeystrokeAndSave(benchmark::State& state)
{
    QTemporaryDir dir(QDir(qEnvironmentVariable("KELM_BENCH_DIR", QDir::currentPath()))
                          .filePath(QStringLiteral("kelm-bench-XXXXXX")));
    auto store = ModelStore::open(dir.filePath(QStringLiteral("KelmData.sqlite")));
    if (!store) {
        state.SkipWithError("store");
        return;
    }
    Editor editor;
    Command command(QStringLiteral("Large"), editor.text.plainText(), OutputMode::showInChat);
    store->save(command);
    QObject::connect(&editor.text, &PromptTextDocument::textEdited, [&](const QString& plain) {
        command.prompt = plain;
        store->save(command);
    });
    qsizetype i = 0;
    const QString typed = keyCycle();
    for (auto _ : state) {
        editor.keystroke(typed[i % typed.size()]);
        ++i;
    }
}
BENCHMARK(BM_PromptEditorKeystrokeAndSave)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Fonts and text layout need a GUI application; no window is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
