/*
 * Writes a small test page and shows it in a Firefox with a throwaway profile, so that tests can
 * compare captured text with known sentences. The page from writePage() carries the sentences that
 * paragraph() gives, and the URL it returns goes to the constructor, which only launches the
 * browser. waitUntilShown() must follow before anything is read: it polls until the browser is in
 * front and reports that same URL.
 */
#include "FirefoxPage.h"

#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/DesktopApplications.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <QCoro/QCoroTask>

using namespace std::chrono_literals;

bool FirefoxPage::installed()
{
    return !QStandardPaths::findExecutable(QStringLiteral("firefox-esr")).isEmpty();
}

QString FirefoxPage::paragraph(int i)
{
    // arg() fills both places: 3 gives "Paragraph 3 tells of the harbor and its lantern number 3."
    return QStringLiteral("Paragraph %1 tells of the harbor and its lantern number %1.").arg(i);
}

QString FirefoxPage::writePage(const QString& dir, const QString& title, int paragraphs)
{
    QString html = QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                                  "<body><h1>%1</h1>\n")
                       .arg(title);
    // With its tags dropped, each element must read exactly as paragraph(i); change both together.
    // The link splits the sentence over several accessible elements, which a capture has to join
    // again.
    for (int i = 0; i < paragraphs; ++i)
        html += QStringLiteral("<p>Paragraph %1 tells of the <a href=\"https://example.org/%1\">harbor</a> and its "
                               "lantern number %1.</p>\n")
                    .arg(i);
    html += QStringLiteral("</body></html>\n");
    // Spaces would be percent-encoded in the address the browser reports, and the exact comparison
    // in waitUntilShown() would fail. "Kelm Selection Page" becomes "Kelm-Selection-Page.html".
    QString name = title;
    name.replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".html");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(html.toUtf8()) < 0)
        return {};
    return QStringLiteral("file://") + path;
}

FirefoxPage::FirefoxPage(const QString& url)
    : m_url(url)
{
    // No first-run pages, questions or updates: the page asked for is the
    // one in front.
    QFile prefs(m_profile.filePath(QStringLiteral("user.js")));
    if (prefs.open(QIODevice::WriteOnly))
        prefs.write("user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                    "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                    "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                    "user_pref(\"app.update.disabledForTesting\", true);\n");
    // Flushes the preferences to disk before the browser starts and reads them.
    prefs.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MOZ_CRASHREPORTER_DISABLE"), QStringLiteral("1"));
    m_process.setProcessEnvironment(env);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // -no-remote keeps the page in this process instead of handing it to a running Firefox, as the
    // pid check in waitUntilShown() needs.
    m_process.start(QStringLiteral("firefox-esr"),
                    {QStringLiteral("-profile"), m_profile.path(), QStringLiteral("-no-remote"), url});
}

FirefoxPage::~FirefoxPage()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool FirefoxPage::waitUntilShown(std::chrono::milliseconds timeout)
{
    if (!m_process.waitForStarted(10000))
        return false;
    // Counts only from the confirmed start, which may itself take up to 10 s.
    const QDeadlineTimer deadline(timeout);
    // A browser that exits early ends the wait at once.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        const auto front = DesktopApplications::frontmost();
        if (front && front->pid == m_process.processId()) {
            const AxResult<QString> shown = QCoro::waitFor(AtspiAccessibility::focusedDocumentUrl(pid(), 2s));
            if (shown.ok() && shown.value == m_url)
                return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return false;
}
