#pragma once

// firefox-esr on the test desktop, with a fresh profile of its own, showing
// one page from a file: what the browser captures read in the desktop tests
// and the benchmark.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>

class FirefoxPage {
public:
    static bool installed();
    // The text of paragraph `i` of a page written by writePage, as a reader
    // of the page sees it.
    static QString paragraph(int i);
    // A page titled `title` (its heading too) of `paragraphs` paragraphs,
    // each with a link in its middle, written into `dir`: its file URL.
    static QString writePage(const QString& dir, const QString& title, int paragraphs);

    explicit FirefoxPage(const QString& url);
    ~FirefoxPage();
    FirefoxPage(const FirefoxPage&) = delete;
    FirefoxPage& operator=(const FirefoxPage&) = delete;

    qint32 pid() const { return qint32(m_process.processId()); }
    // Waits until Firefox is the application in front and its page's
    // document element names the page's address.
    bool waitUntilShown(std::chrono::milliseconds timeout);

private:
    QString m_url;
    QTemporaryDir m_profile;
    QProcess m_process;
};
