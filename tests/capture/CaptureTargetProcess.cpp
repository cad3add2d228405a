/*
 * Starts the capture target as a child process, and records what the program logs while a test
 * runs. The constructor passes two gates, a "ready <pid>" line on the child's output and then an
 * answer on the accessibility bus, and m_pid is set only after both, so a failure at either leaves
 * isReady() false. The log half swaps in a process-wide message handler whose lines land in a
 * mutex-guarded global list. That list and the saved handler are shared, so LogCapture instances
 * must not overlap.
 */
#include "CaptureTargetProcess.h"

#include "platform/atspi/AtspiAccessibility.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QCoreApplication>

using namespace std::chrono_literals;

CaptureTargetProcess::CaptureTargetProcess(QStringList arguments)
    : m_process(std::make_unique<QProcess>())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(CAPTURE_TARGET_PATH), arguments);
    if (!m_process->waitForStarted(5000))
        return;
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    while (timer.elapsed() < 10000 && !out.contains('\n')) {
        m_process->waitForReadyRead(200);
        out += m_process->readAllStandardOutput();
    }
    if (!out.startsWith("ready "))
        return;
    // "ready 4242\n" gives 4242; text that is no number gives 0, which isReady() counts as not
    // ready.
    const qint32 pid = out.mid(6).trimmed().toInt();
    // Wait until the bus shows its focused text element (the window of
    // labels has none: its window).
    const bool labels = arguments.contains(QStringLiteral("--labels"));
    // The timer still runs from the launch: a ready line after 9 s leaves 6 s here.
    while (timer.elapsed() < 15000) {
        bool shown = false;
        if (labels) {
            shown = QCoro::waitFor(AtspiAccessibility::focusedWindowTitle(pid, 1000ms)).ok();
        } else {
            const auto focus = QCoro::waitFor(AtspiAccessibility::focusedText(pid, 1000ms));
            // A protected field withholds its text, yet that answer proves the focused element is
            // on the bus.
            shown = focus.ok() || focus.status == AxStatus::protectedField;
        }
        if (shown) {
            m_pid = pid;
            return;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(100);
    }
}

CaptureTargetProcess::~CaptureTargetProcess()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
}

namespace {
QMutex g_logMutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    if (category.startsWith(QLatin1String("io.kelm.Kelm."))) {
        QMutexLocker lock(&g_logMutex);
        // The prefix is 13 characters long, so "io.kelm.Kelm.Capture" is stored as "Capture:
        // <message>".
        g_lines << category.mid(13) + QStringLiteral(": ") + message;
    }
    if (g_previous && type >= QtWarningMsg)
        g_previous(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
    g_previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
}

QStringList LogCapture::lines() const
{
    // Returns a copy, so callers iterate without holding the lock.
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool LogCapture::contains(const QString& category, const QString& text) const
{
    for (const QString& line : lines())
        if (line.startsWith(category + QStringLiteral(": ")) && line.contains(text))
            return true;
    return false;
}
