// kelm-fake-llm: serves one fixed OpenAI-compatible streamed answer to every
// request, on 127.0.0.1, for manual runs and end-to-end UI tests.
//   kelm-fake-llm [--port N] [--text "answer"] [--delay-ms N]
// Prints "listening http://127.0.0.1:<port>/v1" once it accepts requests.
// Point a "Custom (OpenAI-compatible)" provider at that URL (any key).
#include "FakeLlmServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption portOption("port", "Port on 127.0.0.1 (0: any free port).", "port", "0");
    QCommandLineOption textOption("text", "The answer to stream.", "text",
                                  "Hello from the fake model. This answer streams word by word.");
    QCommandLineOption delayOption("delay-ms", "Delay between streamed words.", "ms", "20");
    parser.addOptions({portOption, textOption, delayOption});
    parser.process(app);

    FakeLlmServer server;
    if (!server.listen(quint16(parser.value(portOption).toUInt()))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value(portOption)));
        return 1;
    }
    // Words keep their following space, so the deltas join back into the text.
    QStringList words;
    const QString text = parser.value(textOption);
    QRegularExpression wordRe(QStringLiteral("\\S+\\s*"));
    for (auto it = wordRe.globalMatch(text); it.hasNext();)
        words.append(it.next().captured());
    const QByteArray stream = FakeLlmScripts::openAiTextStream(words);
    ScriptedResponse answer = ScriptedResponse::sse(FakeLlmScripts::splitEvents(stream),
                                                    parser.value(delayOption).toInt());
    server.setFallback(answer);
    std::printf("listening %s\n", qPrintable(server.baseUrl()));
    std::fflush(stdout);
    return app.exec();
}
