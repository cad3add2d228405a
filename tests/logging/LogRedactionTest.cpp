// The summaries that stand in for sensitive values in log lines.
#include "Core/Logging/LogRedaction.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QNetworkReply>

namespace {

class SampleError : public SummarizableError {
public:
    explicit SampleError(int code)
        : m_code(code)
    {
    }
    QString description() const { return QStringLiteral("secret token abc123 in a message"); }
    QString errorDomain() const override { return QStringLiteral("Kelm.SampleError"); }
    int errorCode() const override { return m_code; }

private:
    int m_code;
};

} // namespace

TEST(LogRedaction, ErrorSummaryIsDomainAndCodeOnly)
{
    EXPECT_EQ(LogRedaction::errorSummary(SampleError(7)), QStringLiteral("Kelm.SampleError(7)"));
    EXPECT_EQ(LogRedaction::errorSummary(SampleError(-2)), QStringLiteral("Kelm.SampleError(-2)"));
    EXPECT_FALSE(LogRedaction::errorSummary(SampleError(1)).contains(QStringLiteral("secret")));
    EXPECT_EQ(LogRedaction::errorSummary(QStringLiteral("NSCocoaErrorDomain"), 513),
              QStringLiteral("NSCocoaErrorDomain(513)"));
    EXPECT_EQ(LogRedaction::urlErrorSummary(-1001), QStringLiteral("URLError(-1001)"));
    EXPECT_EQ(LogRedaction::errorSummary(QNetworkReply::TimeoutError),
              QStringLiteral("URLError(%1)").arg(int(QNetworkReply::TimeoutError)));
}

TEST(LogRedaction, TranscriptSummaryCountsCharactersAndWords)
{
    struct Case {
        QString text;
        const char* expected;
    } cases[] = {
        {QString(), "characters=0 words=0"},
        {QStringLiteral("hello world"), "characters=11 words=2"},
        {QStringLiteral("  a  b  "), "characters=8 words=2"},
        {QStringLiteral("\t\n"), "characters=2 words=0"},
        {QStringLiteral("\r\n"), "characters=1 words=0"},
        {QStringLiteral("\U0001F469\u200D\U0001F4BB ok"), "characters=4 words=2"},
        {QStringLiteral("\U0001F1E9\U0001F1EA"), "characters=1 words=1"},
        {QStringLiteral("cafe\u0301"), "characters=4 words=1"},
        {QStringLiteral("a\u00a0b\u2028c\u3000d"), "characters=7 words=4"},
        {QStringLiteral("one,two;three"), "characters=13 words=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogRedaction::transcriptSummary(c.text), QString::fromUtf8(c.expected)) << c.expected;
}

TEST(LogRedaction, CommandLabel)
{
    struct Case {
        QString command;
        QString expected;
    } cases[] = {
        {QStringLiteral("/usr/bin/osascript"), QStringLiteral("osascript")},
        {QStringLiteral("./run.sh"), QStringLiteral("run.sh")},
        {QStringLiteral("../tools/server"), QStringLiteral("server")},
        {QStringLiteral("/usr/local/bin/"), QStringLiteral("bin")},
        {QStringLiteral("/"), QStringLiteral("command")},
        {QStringLiteral("npx -y @scope/server --token x"), QStringLiteral("npx -y @scope/server --token x")},
        {QStringLiteral(" /usr/bin/env"), QStringLiteral(" /usr/bin/env")},
        {QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogRedaction::commandLabel(c.command), c.expected) << c.command.toStdString();
}

TEST(LogRedaction, PathSummaryKeepsOnlyTheExtension)
{
    struct Case {
        QString path;
        const char* extension;
    } cases[] = {
        {QStringLiteral("/home/ann/Secret Plans.PDF"), "pdf"},
        {QStringLiteral("~/Documents/report.docx"), "docx"},
        {QStringLiteral("archive.tar.gz"), "gz"},
        {QStringLiteral("/tmp/Makefile"), "none"},
        {QStringLiteral("/a.b/file"), "none"},
        {QStringLiteral("/tmp/export.d/"), "d"},
        {QString(), "none"},
    };
    for (const auto& c : cases) {
        const QString summary = LogRedaction::redactedPathSummary(c.path);
        EXPECT_EQ(summary, QStringLiteral("path:redacted extension=") + QString::fromUtf8(c.extension))
            << c.path.toStdString();
        EXPECT_FALSE(summary.contains(QStringLiteral("ann")));
    }
}

TEST(LogRedaction, PathsInsideAnErrorTextAreRedactedLongestFirst)
{
    const QString folder = QStringLiteral("/home/ann/.local/share/kelm");
    const QString store = folder + QStringLiteral("/KelmData.sqlite");
    EXPECT_EQ(LogRedaction::redactingPaths(QStringLiteral("SQLite could not open %1: disk I/O error (code 10)").arg(store),
                                           {folder, store}),
              QStringLiteral("SQLite could not open path:redacted extension=sqlite: disk I/O error (code 10)"));
    EXPECT_EQ(LogRedaction::redactingPaths(QStringLiteral("%1 exists and is not a folder").arg(folder), {store, folder}),
              QStringLiteral("path:redacted extension=none exists and is not a folder"));
    EXPECT_EQ(LogRedaction::redactingPaths(QStringLiteral("no path here"), {store, QString()}),
              QStringLiteral("no path here"));
}

TEST(LogRedaction, URLWithoutCredentialsQueryAndFragment)
{
    struct Case {
        QString url;
        const char* expected;
    } cases[] = {
        {QStringLiteral("https://user:pa55@api.example.com:8443/v1/items?token=abc#top"),
         "https://api.example.com:8443/v1/items?redacted#redacted"},
        {QStringLiteral("https://example.com"), "https://example.com/"},
        {QStringLiteral("https://example.com:443/x"), "https://example.com:443/x"},
        {QStringLiteral("https://example.com/a?"), "https://example.com/a?redacted"},
        {QStringLiteral("https://example.com/a#"), "https://example.com/a#redacted"},
        {QStringLiteral("http://example.com/a%20b"), "http://example.com/a b"},
        {QStringLiteral("http://[::1]:8080/mcp"), "http://[::1]:8080/mcp"},
        {QStringLiteral("kelm://oauth/callback?code=secret&state=s"), "kelm://oauth/callback?redacted"},
        {QStringLiteral("/just/a/path"), "unknown://unknown-host/just/a/path"},
        {QStringLiteral("http://exa mple.com/"), "redacted-url"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogRedaction::redactedURLString(c.url), QString::fromUtf8(c.expected)) << c.url.toStdString();
    EXPECT_EQ(LogRedaction::redactedURLString(QUrl(QStringLiteral("https://a:b@h/p?q"))),
              QStringLiteral("https://h/p?redacted"));
}
