// Text cuts, page text flattening and browser families.
#include "Features/TextCapture/BrowserFamilies.h"
#include "Features/TextCapture/CaptureText.h"
#include "Features/TextCapture/PageText.h"

#include <gtest/gtest.h>

namespace {

QString repeated(const QString& unit, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += unit;
    return s;
}

struct CutCase {
    const char* name;
    QString text;
    int limit;
    int expectedGraphemes;
    bool whole;
};

TEST(CaptureTextTest, CutsCountGraphemeClustersNotCodeUnits)
{
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"); // one cluster, 8 units
    const QString accented = QStringLiteral("e\u0301");
    const CutCase cases[] = {
        {"page text of 50,001 keeps 50,000", repeated(QStringLiteral("a"), 50001), 50000, 50000, false},
        {"page text of exactly 50,000 stays whole", repeated(QStringLiteral("a"), 50000), 50000, 50000, true},
        {"window text of 60,000 is cut", repeated(QStringLiteral("b"), 60000), 50000, 50000, false},
        {"200 emoji of 8 units each keep 200 clusters", repeated(family, 250), 200, 200, false},
        {"combining marks stay with their letter", repeated(accented, 201), 200, 200, false},
        {"short text under the limit", QStringLiteral("hello"), 200, 5, true},
        {"empty text", QString(), 200, 0, true},
    };
    for (const CutCase& c : cases) {
        const QString cut = CaptureText::cutToGraphemes(c.text, c.limit);
        EXPECT_EQ(CaptureText::graphemeCount(cut), c.expectedGraphemes) << c.name;
        EXPECT_EQ(cut == c.text, c.whole) << c.name;
        EXPECT_TRUE(c.text.startsWith(cut)) << c.name;
    }
    // A cut never splits a cluster.
    const QString cut = CaptureText::cutToGraphemes(repeated(family, 3), 2);
    EXPECT_EQ(cut, family + family);
}

TEST(CaptureTextTest, NormalizedTrimsAndDropsEmpty)
{
    EXPECT_EQ(CaptureText::normalized(std::nullopt), std::nullopt);
    EXPECT_EQ(CaptureText::normalized(QStringLiteral("  \n\t ")), std::nullopt);
    EXPECT_EQ(CaptureText::normalized(QStringLiteral("  Text Edit \n")), QStringLiteral("Text Edit"));
}

AxNode textNode(int role, QString text, std::vector<AxNode> children = {})
{
    AxNode n;
    n.role = role;
    n.text = std::move(text);
    n.children = std::move(children);
    return n;
}

TEST(PageTextTest, EmbeddedObjectsAreReplacedByTheirChildrenInOrder)
{
    const QChar obj(0xFFFC);
    AxNode link = textNode(ATSPI_ROLE_LINK, QStringLiteral("the docs"));
    AxNode para = textNode(ATSPI_ROLE_PARAGRAPH, QStringLiteral("Read ") + obj + QStringLiteral(" today."), {link});
    AxNode heading = textNode(ATSPI_ROLE_HEADING, QStringLiteral("Welcome"));
    AxNode password;
    password.role = ATSPI_ROLE_PASSWORD_TEXT;
    password.text = QStringLiteral("secret-never-read");
    AxNode form = textNode(ATSPI_ROLE_FORM, QString(obj), {password});
    AxNode doc = textNode(ATSPI_ROLE_DOCUMENT_WEB, QString(obj) + obj + obj, {heading, para, form});

    const QString text = PageText::flatten(doc);
    EXPECT_EQ(text, QStringLiteral("Welcome\nRead the docs today."));
    EXPECT_FALSE(text.contains(QStringLiteral("secret")));
}

TEST(PageTextTest, ChildrenWithoutPlaceholdersFollowInOrder)
{
    AxNode a;
    a.role = ATSPI_ROLE_LABEL;
    a.name = QStringLiteral("First");
    AxNode b;
    b.role = ATSPI_ROLE_LABEL;
    b.name = QStringLiteral("Second");
    AxNode doc;
    doc.role = ATSPI_ROLE_DOCUMENT_WEB;
    doc.children = {a, b};
    EXPECT_EQ(PageText::flatten(doc), QStringLiteral("First\nSecond"));
}

TEST(BrowserFamiliesTest, DesktopIdsDecideTheFamilyExactly)
{
    struct Case {
        const char* id;
        BrowserFamily family;
    } cases[] = {
        {"firefox", BrowserFamily::firefox},
        {"firefox-esr", BrowserFamily::firefox},
        {"librewolf", BrowserFamily::firefox},
        {"chromium", BrowserFamily::chromium},
        {"google-chrome", BrowserFamily::chromium},
        {"brave-browser", BrowserFamily::chromium},
        {"microsoft-edge", BrowserFamily::chromium},
        {"vivaldi-stable", BrowserFamily::chromium},
        {"opera", BrowserFamily::chromium},
        {"Firefox", BrowserFamily::none}, // case-sensitive
        {"org.gnome.TextEditor", BrowserFamily::none},
        {"", BrowserFamily::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BrowserFamilies::familyOf(QString::fromLatin1(c.id)), c.family) << c.id;
}

} // namespace
