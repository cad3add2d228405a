// Which links an answer may open, and that refused ones never reach the opener.
#include "Features/Markdown/MarkdownLinks.h"

#include <gtest/gtest.h>

namespace {

// One row of the policy table. The link is kept as a plain C string, so escapes such as \n and
// \x7f stand in the table as the very characters the policy gets to judge.
struct LinkCase {
    const char* link;
    bool openable;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LinkCase. A failing case is then named by its quoted link instead of a dump of the struct's
// bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << '"' << c.link << '"'; }

class LinkPolicy : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkPolicy, DecidesByScheme)
{
    EXPECT_EQ(MarkdownLinks::isOpenable(QString::fromUtf8(GetParam().link)), GetParam().openable);
}

INSTANTIATE_TEST_SUITE_P(
    Markdown, LinkPolicy,
    ::testing::Values(
        LinkCase{"https://example.com/a?b=1#c", true},
        LinkCase{"http://example.com", true},
        LinkCase{"HTTPS://EXAMPLE.COM/", true},
        LinkCase{"http://127.0.0.1:8080/x", true},
        LinkCase{"https://xn--bcher-kva.example/", true},
        LinkCase{"mailto:someone@example.com", true},
        LinkCase{"mailto:someone@example.com?subject=hi", true},
        LinkCase{"", false},
        LinkCase{"https:", false},
        LinkCase{"https:example.com", false},
        LinkCase{"https:///path-only", false},
        LinkCase{"mailto:", false},
        LinkCase{"javascript:alert(1)", false},
        LinkCase{"JavaScript:alert(1)", false},
        LinkCase{"file:///etc/passwd", false},
        LinkCase{"data:text/html;base64,PHNjcmlwdD4=", false},
        LinkCase{"ftp://example.com/f", false},
        LinkCase{"kelm://oauth/callback?code=x", false},
        LinkCase{"smb://host/share", false},
        LinkCase{"/relative/path", false},
        LinkCase{"relative.html", false},
        LinkCase{"//example.com/scheme-relative", false},
        LinkCase{" https://example.com", false},
        LinkCase{"https://exa mple.com", false},
        LinkCase{"https://example.com/\n", false},
        LinkCase{"https://example.com/\x7f", false}));

TEST(LinkOpening, OnlyAllowedLinksReachTheOpener)
{
    QList<QUrl> opened;
    // Records the URL and reports success, so a false from open() in this test comes from the
    // policy and not from the opener.
    const MarkdownLinks::Opener record = [&opened](const QUrl& url) {
        opened.append(url);
        return true;
    };
    EXPECT_TRUE(MarkdownLinks::open(QStringLiteral("https://example.com/x"), record));
    EXPECT_FALSE(MarkdownLinks::open(QStringLiteral("file:///etc/passwd"), record));
    EXPECT_FALSE(MarkdownLinks::open(QStringLiteral("javascript:alert(1)"), record));
    EXPECT_TRUE(MarkdownLinks::open(QStringLiteral("mailto:a@example.com"), record));
    // Four links are tried and two pass; a refused one that still reached the opener would make
    // this three or four, whatever open() returned.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.at(0), QUrl(QStringLiteral("https://example.com/x")));
    EXPECT_EQ(opened.at(1).scheme(), QStringLiteral("mailto"));
}

TEST(LinkOpening, AFailingOpenerIsReported)
{
    EXPECT_FALSE(MarkdownLinks::open(QStringLiteral("https://example.com"), [](const QUrl&) { return false; }));
    // An empty opener has nothing to call, and open() has to answer false for it even though the
    // link itself is allowed.
    EXPECT_FALSE(MarkdownLinks::open(QStringLiteral("https://example.com"), MarkdownLinks::Opener{}));
}

}
