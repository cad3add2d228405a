/*
 * Swaps Qt's process-wide message handler for one that collects log lines, opens throwaway stores,
 * and makes stub tools and short texts for stream parts that tests can compare. Captured lines go
 * into one list shared by all captures and guarded by a mutex; a capture empties it when created
 * and puts the earlier handler back when destroyed. Captures may therefore be nested, but they
 * must end in the reverse order of their creation.
 */
#include "ExecutorTestSupport.h"

#include <QJsonDocument>

namespace executortest {

namespace {
// Qt takes a plain function as its handler, so the handler has no object to write to and its state
// lives at file level. Messages can come from any thread, hence the mutex.
QMutex g_mutex;
QStringList g_lines;
} // namespace

// Starts from an empty list, so an outer capture loses the lines it had so far. The handler that
// was active is kept for the destructor; it gets no messages in the meantime, so captured lines
// are not printed.
LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    // QMutex is not recursive: code that logs while holding this lock would enter the handler
    // again and hang.
    QMutexLocker lock(&g_mutex);
    // The category pointer can be null, in which case the line starts with the bar. The severity
    // is dropped, so a warning and a debug message with the same text look alike.
    g_lines.append(QString::fromUtf8(context.category ? context.category : "") + QLatin1Char('|') + message);
}

// Returns a copy taken under the lock, so callers can loop over it while other threads go on
// logging.
QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

QStringList LogCapture::messages(const QString& category) const
{
    // The bar is part of the prefix, so the whole category has to match. For "Agent", the line
    // "io.kelm.Kelm.Agent|Narrowed" gives "Narrowed", while a category that merely begins with
    // "Agent" is passed over.
    const QString prefix = QStringLiteral("io.kelm.Kelm.") + category + QLatin1Char('|');
    QStringList out;
    for (const QString& line : lines()) {
        if (line.startsWith(prefix))
            out.append(line.mid(prefix.size()));
    }
    return out;
}

// Looks through the lines of all categories, which is what a check that a key was logged nowhere
// needs.
bool LogCapture::containsText(const QString& text) const
{
    for (const QString& line : lines()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

// A constructor can't use the ASSERT macros, which return from the function, so a failed open is
// recorded as a test failure and m_store stays null.
TempStore::TempStore()
{
    StoreError error;
    m_store = ModelStore::open(m_dir.path() + QStringLiteral("/KelmData.sqlite"), &error);
    if (!m_store)
        ADD_FAILURE() << "store did not open: " << error.description().toStdString();
}

// The tool keeps the bare calls pointer, so the list must outlive the tool. With no list it just
// answers with output.
llm::Tool recordingTool(const QString& description, QStringList* calls, const QString& output)
{
    const QJsonObject schema{{"type", "object"},
                             {"properties", QJsonObject{{"text", QJsonObject{{"type", "string"}}}}}};
    return llm::dynamicTool(description, schema,
                            [calls, output](llm::JsonValue input, llm::ToolCallContext) -> QCoro::Task<llm::JsonValue> {
                                // Each call adds one entry, the input as JSON without spaces, such
                                // as {"text":"hi"}.
                                if (calls)
                                    calls->append(QString::fromUtf8(
                                        QJsonDocument(input.toObject()).toJson(QJsonDocument::Compact)));
                                co_return llm::JsonValue(output);
                            });
}

QStringList names(const llm::ToolMap& tools)
{
    return tools.keys();
}

QString describe(const llm::StreamPart& part)
{
    using namespace llm;
    // Picks the text by the part's exact type at compile time; the decay strips the const
    // reference that the visitor receives. A text delta "Hi" becomes "text:Hi", and a result
    // "done" of tool t becomes "result:t done". A part type added to the variant needs a branch of
    // its own here.
    return std::visit(
        [](const auto& p) -> QString {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, StartStep>) return QStringLiteral("start-step");
            else if constexpr (std::is_same_v<T, TextStart>) return QStringLiteral("text-start");
            else if constexpr (std::is_same_v<T, TextDelta>) return QStringLiteral("text:") + p.text;
            else if constexpr (std::is_same_v<T, TextEnd>) return QStringLiteral("text-end");
            else if constexpr (std::is_same_v<T, ReasoningStart>) return QStringLiteral("reasoning-start");
            else if constexpr (std::is_same_v<T, ReasoningDelta>) return QStringLiteral("reasoning:") + p.text;
            else if constexpr (std::is_same_v<T, ReasoningEnd>) return QStringLiteral("reasoning-end");
            else if constexpr (std::is_same_v<T, ToolInputStart>) return QStringLiteral("input-start:") + p.toolName;
            else if constexpr (std::is_same_v<T, ToolInputDelta>) return QStringLiteral("input-delta");
            else if constexpr (std::is_same_v<T, ToolInputEnd>) return QStringLiteral("input-end");
            else if constexpr (std::is_same_v<T, ToolCall>) return QStringLiteral("call:") + p.toolName;
            else if constexpr (std::is_same_v<T, ToolResult>)
                return QStringLiteral("result:") + p.toolName + QLatin1Char(' ') + p.output.toString();
            else if constexpr (std::is_same_v<T, ToolError>) return QStringLiteral("tool-error:") + p.toolName;
            else if constexpr (std::is_same_v<T, FinishStep>) return QStringLiteral("finish-step:") + finishReasonText(p.finishReason);
            else if constexpr (std::is_same_v<T, Finish>) return QStringLiteral("finish:") + finishReasonText(p.finishReason);
            else if constexpr (std::is_same_v<T, ErrorPart>) return QStringLiteral("error:") + p.error.description();
            else if constexpr (std::is_same_v<T, Abort>) return QStringLiteral("abort");
        },
        part);
}

// Keeps one entry per part in stream order, so a single list comparison checks both content and
// order.
QStringList describe(const QList<llm::StreamPart>& parts)
{
    QStringList out;
    for (const auto& part : parts)
        out.append(describe(part));
    return out;
}

// An empty value counts as unset, and any other text as set, even "0".
bool inTestSession()
{
    return !qEnvironmentVariableIsEmpty("KELM_TEST_DESKTOP");
}

} // namespace executortest
