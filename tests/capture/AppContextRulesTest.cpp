// Page-address candidates, their scores and the breadth-first search.
#include "Features/TextCapture/AppContextRules.h"
#include "platform/atspi/AxTraversal.h"

#include <gtest/gtest.h>

namespace {

// The rows come in near pairs that mark the border: a port makes "localhost" acceptable, and a dot
// or a slash is enough without a scheme. A colon alone isn't, as "mailto:someone" shows. Spaces
// around the text are trimmed, but a space, tab or line break inside refuses it even when a dot
// follows. Accepted text keeps its letter case.
TEST(AppContextRulesTest, AddressCandidates)
{
    // An empty optional means the text is refused as an address.
    struct Case {
        const char* text;
        std::optional<QString> accepted;
    } cases[] = {
        {"localhost:8080", QStringLiteral("localhost:8080")},
        {"localhost", std::nullopt},
        {"127.0.0.1:3000", QStringLiteral("127.0.0.1:3000")},
        {"docs/intro", QStringLiteral("docs/intro")},
        {"example.org", QStringLiteral("example.org")},
        {"two words.example", std::nullopt},
        {"mailto:someone", std::nullopt},
        {"with\ttab.org", std::nullopt},
        {"a\nb.org", std::nullopt},
        {"FILE:///tmp/Report.html", QStringLiteral("FILE:///tmp/Report.html")},
        {"  https://example.org/x  ", QStringLiteral("https://example.org/x")},
        {"about:blank", QStringLiteral("about:blank")},
        {"chrome://settings", QStringLiteral("chrome://settings")},
        {"javascript:alert(1)", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppContextRules::normalizedBrowserURLCandidate(QString::fromUtf8(c.text)), c.accepted) << c.text;
    // An element without any text is handled like one whose text is refused.
    EXPECT_EQ(AppContextRules::normalizedBrowserURLCandidate(std::nullopt), std::nullopt);
}

TEST(AppContextRulesTest, CandidateScores)
{
    // Role, hint and scheme all count towards the score. An entry with neither hint nor scheme
    // gets 100, more than a toolbar holding an https address at 80. The hint may be in the title
    // or the description, and on a label without a value it still gives 60.
    const QString secure = QStringLiteral("https://example.org");
    struct Case {
        const char* name;
        int role;
        std::optional<QString> title, description, value;
        int score;
    } cases[] = {
        {"combo box with Address hint and secure value", ATSPI_ROLE_COMBO_BOX, std::nullopt,
         QStringLiteral("Address and search bar"), secure, 200},
        {"toolbar with the same value", ATSPI_ROLE_TOOL_BAR, std::nullopt, std::nullopt, secure, 80},
        {"entry without hint or scheme", ATSPI_ROLE_ENTRY, QStringLiteral("Name"), std::nullopt,
         QStringLiteral("example.org"), 100},
        {"window with omnibox in title", ATSPI_ROLE_FRAME, QStringLiteral("OMNIBOX"), std::nullopt,
         QStringLiteral("http://x.org"), 120},
        {"other role", ATSPI_ROLE_LABEL, QStringLiteral("url"), std::nullopt, std::nullopt, 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppContextRules::candidateScore(c.role, c.title, c.description, c.value), c.score) << c.name;
}

// Builds a node as the accessibility tree would deliver it, with the value held as the node's
// text. Fields not set here, such as the document address and the children, keep their defaults.
AxNode element(int role, QString name, QString value, QString description = {})
{
    AxNode n;
    n.role = role;
    n.name = std::move(name);
    n.description = std::move(description);
    n.text = std::move(value);
    return n;
}

TEST(AppContextRulesTest, BestCandidateWinsAndTiesKeepTheFirst)
{
    const AxNode toolbar = element(ATSPI_ROLE_TOOL_BAR, {}, QStringLiteral("https://toolbar.example"));
    const AxNode combo = element(ATSPI_ROLE_COMBO_BOX, {}, QStringLiteral("https://combo.example"),
                                 QStringLiteral("Address"));
    // Both orders are tried, so the combo box must win by its score and not by its place.
    EXPECT_EQ(AppContextRules::findBrowserURL({toolbar, combo}), QStringLiteral("https://combo.example"));
    EXPECT_EQ(AppContextRules::findBrowserURL({combo, toolbar}), QStringLiteral("https://combo.example"));

    // Same role and no hint or scheme on either, so the scores are equal and the order decides.
    const AxNode first = element(ATSPI_ROLE_ENTRY, {}, QStringLiteral("first.example"));
    const AxNode second = element(ATSPI_ROLE_ENTRY, {}, QStringLiteral("second.example"));
    EXPECT_EQ(AppContextRules::findBrowserURL({first, second}), QStringLiteral("first.example"));

    // The document's own address wins over the combo box, although that one comes first and has a
    // hint and an https value.
    AxNode document;
    document.role = ATSPI_ROLE_DOCUMENT_WEB;
    document.documentUrl = QStringLiteral("https://page.example/doc");
    EXPECT_EQ(AppContextRules::findBrowserURL({combo, document}), QStringLiteral("https://page.example/doc"));

    // The name has the hint and the value looks like an address, so only the role can exclude it:
    // text from a password field must not end up as a page address.
    AxNode password = element(ATSPI_ROLE_PASSWORD_TEXT, QStringLiteral("Address"), QStringLiteral("secret.example"));
    EXPECT_EQ(AppContextRules::findBrowserURL({password}), std::nullopt);
    // A full https address in a label is page content, not the address bar, and isn't taken.
    EXPECT_EQ(AppContextRules::findBrowserURL({element(ATSPI_ROLE_LABEL, {}, QStringLiteral("https://x.org"))}),
              std::nullopt);
}

// The search examines at most 500 elements and none deeper than 10.
TEST(AppContextRulesTest, BreadthFirstSearchBounds)
{
    // Hands out pointers into the tree, so the tree must stay unchanged while a search runs.
    auto childrenOf = [](const AxNode* n) {
        std::vector<const AxNode*> out;
        for (const AxNode& c : n->children)
            out.push_back(&c);
        return out;
    };
    // This and the visitors below return false throughout, so nothing but the limits ends a search
    // early.
    auto never = [] { return false; };

    // An address at depth 11 is never examined; at depth 10 it is.
    for (int depth : {10, 11}) {
        // Built from the bottom up: each round wraps the current top in one more panel. For depth
        // 10 the loop runs ten times, which puts the entry ten levels under the root at depth 0.
        AxNode leaf = element(ATSPI_ROLE_ENTRY, {}, QStringLiteral("https://deep.example"));
        for (int d = depth - 1; d >= 0; --d) {
            AxNode parent = element(ATSPI_ROLE_PANEL, {}, {});
            // Copies the subtree, so assigning the parent back to the same variable in the next
            // line is harmless.
            parent.children = {leaf};
            leaf = parent;
        }
        // The copies include their children. At depth 11 the last panel examined still carries the
        // entry inside it, yet no address is found: findBrowserURL looks at the listed nodes and
        // doesn't descend.
        std::vector<AxNode> examined;
        breadthFirstSearch(static_cast<const AxNode*>(&leaf), AxSearchLimits{}, childrenOf,
                           [&](const AxNode* n) { examined.push_back(*n); return false; }, never);
        EXPECT_EQ(AppContextRules::findBrowserURL(examined).has_value(), depth == 10) << depth;
    }

    // The 501st element in breadth-first order is never examined.
    AxNode window = element(ATSPI_ROLE_FRAME, {}, {});
    // The window and 499 labels make 500 elements, which leaves the entry as number 501 although
    // it is only at depth 1.
    for (int i = 0; i < 499; ++i)
        window.children.push_back(element(ATSPI_ROLE_LABEL, {}, {}));
    window.children.push_back(element(ATSPI_ROLE_ENTRY, {}, QStringLiteral("https://last.example")));
    std::vector<AxNode> examined;
    const int count = breadthFirstSearch(static_cast<const AxNode*>(&window), AxSearchLimits{}, childrenOf,
                                         [&](const AxNode* n) { examined.push_back(*n); return false; }, never);
    // Exactly the limit: the search neither stops one short nor examines one more.
    EXPECT_EQ(count, 500);
    EXPECT_EQ(AppContextRules::findBrowserURL(examined), std::nullopt);
}

TEST(AppContextRulesTest, ContextLines)
{
    // Absent parts leave no empty line behind, and those present keep the order app, title,
    // address. A name of blanks counts as absent, and with nothing left the result is an empty
    // optional, not an empty string.
    struct Case {
        const char* name;
        std::optional<QString> app, title, url;
        std::optional<QString> text;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"blank name", QStringLiteral("   "), std::nullopt, std::nullopt, std::nullopt},
        {"name trimmed", QStringLiteral("  Text Editor "), std::nullopt, std::nullopt, QStringLiteral("App: Text Editor")},
        {"all three", QStringLiteral("Chromium"), QStringLiteral("News"), QStringLiteral("https://n.example"),
         QStringLiteral("App: Chromium\nWindow Title: News\nURL: https://n.example")},
        {"title without name", std::nullopt, QStringLiteral("Doc"), std::nullopt, QStringLiteral("Window Title: Doc")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppContextRules::contextText(c.app, c.title, c.url), c.text) << c.name;
}

} // namespace
