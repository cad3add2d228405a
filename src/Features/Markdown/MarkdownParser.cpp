/*
 * Turns Markdown text into a flat list of rows for a list view, with cmark-gfm doing the parsing.
 * `parse` feeds the bytes to a parser with the extensions attached and hands the finished tree to
 * `BlockBuilder`, which walks it once, keeps stacks of the open quotes, items and lists, and emits
 * rows that carry a copy of their containers. `InlineRenderer` turns the inline content of
 * paragraphs, headings and table cells into escaped rich text, and `CellMeasure` supplies table
 * column widths. Long paragraphs, code blocks and tables come out as several rows, numbered by
 * `part` and closed by `lastPart`. The result also tells where top-level units start and which
 * fence or table came last, so that a caller can parse a growing text again from a later point.
 */
#include "Features/Markdown/MarkdownParser.h"

#include "Features/Markdown/MarkdownLinks.h"

#include <cmark-gfm.h>
#include <cmark-gfm-core-extensions.h>

#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextBoundaryFinder>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <QHash>

// Counts the quotes among the drawn containers. `BlockBuilder` stops adding containers at
// kMaxDrawnContainers, so for its rows this is the drawn depth, which can be less than the depth
// in the text.
int MarkdownBlock::quoteDepth() const
{
    int n = 0;
    for (const MarkdownContainer& c : containers)
        n += c.kind == MarkdownContainer::Kind::Quote ? 1 : 0;
    return n;
}

// Whatever is not a quote counts as a list level: a row inside quote > item > item has a
// quoteDepth of 1 and a listDepth of 2.
int MarkdownBlock::listDepth() const
{
    return int(containers.size()) - quoteDepth();
}

namespace MarkdownParts {

// Offsets where the parts of a code text begin, starting with 0 even for empty code. A part ends
// just after the line break that fills it by lines or by characters, so a single overlong line
// stays whole. If that line break is the last character, the final start equals code.size() and
// names an empty part, which is why `emitCodeParts` gets its text with the final line break
// already removed.
QList<qsizetype> codePartStarts(QStringView code)
{
    QList<qsizetype> starts{0};
    qsizetype partStart = 0;
    int lines = 0;
    for (qsizetype pos = code.indexOf(u'\n'); pos >= 0; pos = code.indexOf(u'\n', pos + 1)) {
        ++lines;
        if (lines >= codeLines || pos + 1 - partStart >= codeCharacters) {
            partStart = pos + 1;
            starts.append(partStart);
            lines = 0;
        }
    }
    return starts;
}

namespace {

// Whether a grapheme cluster starts at `at` (judged from the characters
// around it: enough for every rule but long emoji and flag sequences).
bool startsGraphemeCluster(QStringView text, qsizetype at)
{
    // Both ends of the text count as boundaries. Elsewhere at most 18 characters are examined,
    // which keeps the cost of a check independent of the text's length: for `at` = 100 the window
    // covers 84 to 101 and the finder is asked about position 16 in it.
    if (at <= 0 || at >= text.size())
        return true;
    const qsizetype from = std::max<qsizetype>(0, at - 16);
    const QStringView window = text.sliced(from, std::min<qsizetype>(text.size(), at + 2) - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(at - from);
    return finder.isAtBoundary();
}

} // namespace

// Finds where a run without white space has to be cut. `run` is its length before `text` starts,
// so a run can span several text nodes. The returned index is the first character of the next
// part, and it can be 0 when the run was already long enough. `runAfter` is written just when
// there is no cut; after a cut the caller has to start counting from zero itself.
qsizetype unbrokenCut(QStringView text, qsizetype run, qsizetype* runAfter)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (endsUnbrokenRun(text.at(i))) {
            run = 0;
            continue;
        }
        // The length is a minimum: when the limit falls inside a grapheme cluster, the run goes on
        // to the next boundary, so that a letter is not parted from its combining mark.
        if (run >= unbrokenCharacters && startsGraphemeCluster(text, i))
            return i;
        ++run;
    }
    if (runAfter)
        *runAfter = run;
    return -1;
}

}

namespace MarkdownStyling {

// Factor on the body font size. Levels 5 and 6 share the body size with any value outside 1 to 4.
double headingScale(int level)
{
    switch (level) {
    case 1: return 1.6;
    case 2: return 1.4;
    case 3: return 1.2;
    case 4: return 1.1;
    default: return 1.0;
    }
}

// Code is drawn slightly smaller than the text around it: 14 px gives 11.9, rounded to 12. The
// lower bound keeps the size a positive pixel count for tiny fonts.
int inlineCodePixelSize(int surroundingPixelSize)
{
    return qMax(1, int(std::lround(surroundingPixelSize * 0.85)));
}

}

namespace MarkdownParser {
namespace {

// Containers deeper than this are still parsed, but not drawn as further
// indentation: a pathological answer must not build rows with thousands of
// indent slots.
constexpr int kMaxDrawnContainers = 12;

// Looked up by name in `parse`. `kindOf` depends on the table, strikethrough and tasklist entries,
// since without them the node types it recognises by name do not appear in the tree.
const char* const kExtensions[] = {"table", "strikethrough", "autolink", "tagfilter", "tasklist"};

// The lookup by name in `parse` finds nothing until the extensions are registered, so this has to
// run first. The once flag lets parses on several threads arrive here together and still register
// a single time.
void ensureExtensionsRegistered()
{
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// These let unique_ptr release cmark's C objects on each way out of a function. An iterator does
// not own the nodes it walks, so the tree has to outlive it.
struct ParserDeleter { void operator()(cmark_parser* p) const { cmark_parser_free(p); } };
struct NodeDeleter { void operator()(cmark_node* n) const { cmark_node_free(n); } };
struct IterDeleter { void operator()(cmark_iter* i) const { cmark_iter_free(i); } };

enum class NodeKind {
    Document, BlockQuote, List, Item, TaskItem, CodeBlock, HtmlBlock, Paragraph, Heading,
    ThematicBreak, Table, TableRow, TableCell, Text, SoftBreak, LineBreak, Code, HtmlInline,
    Emph, Strong, Strikethrough, Link, Image, Other,
};

// Maps cmark's node types to one enum, so that the walks below can switch over core and extension
// nodes alike. A task item has the same type value as a plain item and differs in its type string,
// which is why items fall through to the name comparison.
NodeKind kindOf(cmark_node* node)
{
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT: return NodeKind::Document;
    case CMARK_NODE_BLOCK_QUOTE: return NodeKind::BlockQuote;
    case CMARK_NODE_LIST: return NodeKind::List;
    case CMARK_NODE_CODE_BLOCK: return NodeKind::CodeBlock;
    case CMARK_NODE_HTML_BLOCK: return NodeKind::HtmlBlock;
    case CMARK_NODE_PARAGRAPH: return NodeKind::Paragraph;
    case CMARK_NODE_HEADING: return NodeKind::Heading;
    case CMARK_NODE_THEMATIC_BREAK: return NodeKind::ThematicBreak;
    case CMARK_NODE_TEXT: return NodeKind::Text;
    case CMARK_NODE_SOFTBREAK: return NodeKind::SoftBreak;
    case CMARK_NODE_LINEBREAK: return NodeKind::LineBreak;
    case CMARK_NODE_CODE: return NodeKind::Code;
    case CMARK_NODE_HTML_INLINE: return NodeKind::HtmlInline;
    case CMARK_NODE_EMPH: return NodeKind::Emph;
    case CMARK_NODE_STRONG: return NodeKind::Strong;
    case CMARK_NODE_LINK: return NodeKind::Link;
    case CMARK_NODE_IMAGE: return NodeKind::Image;
    default: break;
    }
    // Item nodes and the extensions' node types are told apart by name
    // ("item" vs "tasklist"; "table", "table_row", ...).
    const char* name = cmark_node_get_type_string(node);
    if (!name)
        return NodeKind::Other;
    if (std::strcmp(name, "item") == 0) return NodeKind::Item;
    if (std::strcmp(name, "tasklist") == 0) return NodeKind::TaskItem;
    if (std::strcmp(name, "table") == 0) return NodeKind::Table;
    // Header and body rows become one kind; `emitTable` asks the extension which of them is the
    // header.
    if (std::strcmp(name, "table_header") == 0 || std::strcmp(name, "table_row") == 0) return NodeKind::TableRow;
    if (std::strcmp(name, "table_cell") == 0) return NodeKind::TableCell;
    if (std::strcmp(name, "strikethrough") == 0) return NodeKind::Strikethrough;
    return NodeKind::Other;
}

// Nodes without a literal give a null pointer, turned into an empty string here so that callers
// can append the result unchecked.
QString literalOf(cmark_node* node)
{
    const char* lit = cmark_node_get_literal(node);
    return lit ? QString::fromUtf8(lit) : QString();
}

QString urlOf(cmark_node* node)
{
    const char* url = cmark_node_get_url(node);
    return url ? QString::fromUtf8(url) : QString();
}

// The plain text of an inline subtree (an image's alt text).
QString plainTextOf(cmark_node* root)
{
    QString out;
    std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(root));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        // Container nodes are reported on entry and again on exit; handling entries alone adds a
        // node's text once. Emphasis and links add nothing themselves, but their children are
        // still visited: "a *b*", a line break and "c" come out as "a b c".
        if (ev != CMARK_EVENT_ENTER)
            continue;
        cmark_node* n = cmark_iter_get_node(it.get());
        switch (kindOf(n)) {
        case NodeKind::Text: case NodeKind::Code: case NodeKind::HtmlInline:
            out += literalOf(n);
            break;
        case NodeKind::SoftBreak: case NodeKind::LineBreak:
            out += QLatin1Char(' ');
            break;
        default:
            break;
        }
    }
    return out;
}

// Inline content to Qt rich text. Iterative (cmark_iter) so that deeply
// nested emphasis cannot exhaust the stack. With a part size, the text comes
// out in parts of about that many characters, each cut at a space or a line
// break, every part with the markup open at its cut closed and opened again.
// With `cutsLongRuns`, a run without white space (in text or inline code)
// also ends its part once it is MarkdownParts::unbrokenCharacters long.
class InlineRenderer {
public:
    InlineRenderer(const MarkdownStyle& style, int surroundingPixelSize, int partCharacters = 0,
                   bool cutsLongRuns = false)
        : m_style(style)
        , m_codePixelSize(MarkdownStyling::inlineCodePixelSize(surroundingPixelSize))
        , m_partCharacters(partCharacters)
        , m_cutsLongRuns(cutsLongRuns)
    {
    }

    // For renderers made without a part size or long-run cutting, as for table cells. Nothing
    // calls `cutPart` then, so the first part is the whole content. With either limit set, the
    // later parts would be dropped here.
    QString render(cmark_node* container)
    {
        const QStringList parts = renderParts(container);
        return parts.isEmpty() ? QString() : parts.first();
    }

    // Resets all the state of an earlier call, then walks the inline nodes once. Returns at least
    // one part, which is empty for an empty container, so a paragraph or heading still gets its
    // row.
    QStringList renderParts(cmark_node* container)
    {
        m_parts.clear();
        m_out.clear();
        m_count = 0;
        m_open.clear();
        m_openAnchors = 0;
        m_linkStack.clear();
        m_run = 0;
        std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(container));
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
            cmark_node* n = cmark_iter_get_node(it.get());
            if (n == container)
                continue;
            const bool enter = ev == CMARK_EVENT_ENTER;
            switch (kindOf(n)) {
            // Leaf nodes such as text, breaks and code are reported on entry and have no exit
            // event, so these cases need not look at `enter`.
            case NodeKind::Text:
                appendText(literalOf(n));
                break;
            case NodeKind::HtmlInline:
                // Raw HTML of an answer is shown as the text it is.
                appendText(literalOf(n));
                break;
            // In a full part the break is not written: the boundary between two parts takes its
            // place. Otherwise it counts as one shown character. Either way it ends the current
            // unbroken run.
            case NodeKind::SoftBreak:
                m_run = 0;
                if (partFull())
                    cutPart();
                else
                    append(QStringLiteral("\n"), 1);
                break;
            case NodeKind::LineBreak:
                m_run = 0;
                if (partFull())
                    cutPart();
                else
                    append(QStringLiteral("<br/>"), 1);
                break;
            case NodeKind::Code:
                appendCode(literalOf(n));
                break;
            case NodeKind::Emph:
                markup(enter, QStringLiteral("<i>"), QStringLiteral("</i>"));
                break;
            case NodeKind::Strong:
                markup(enter, QStringLiteral("<b>"), QStringLiteral("</b>"));
                break;
            case NodeKind::Strikethrough:
                markup(enter, QStringLiteral("<s>"), QStringLiteral("</s>"));
                break;
            case NodeKind::Link:
                if (enter)
                    openLink(urlOf(n));
                else
                    closeLink();
                break;
            case NodeKind::Image:
                if (enter) {
                    appendImage(urlOf(n), plainTextOf(n));
                    // Jumps to the image's exit event. Its children are the alt text, which
                    // `plainTextOf` has just collected and which would otherwise be written a
                    // second time.
                    cmark_iter_reset(it.get(), n, CMARK_EVENT_EXIT);
                }
                break;
            default:
                break;
            }
        }
        // When the last cut fell at the very end of the content, the pending output holds no shown
        // characters, at most reopened tags, and is dropped instead of becoming a blank part.
        if (m_count > 0 || m_parts.isEmpty())
            m_parts.append(m_out);
        return m_parts;
    }

private:
    // One open tag with its counterpart, kept as text so that `cutPart` can close and repeat it
    // exactly, attributes included.
    struct Markup {
        QString open;
        QString close;
    };

    bool partFull() const { return m_partCharacters > 0 && m_count >= m_partCharacters; }

    // `html` is the markup to write and `shown` the number of characters the reader sees of it.
    // Part sizes are measured in the latter, so "&amp;" counts as 1 and tags count as nothing.
    void append(const QString& html, qsizetype shown)
    {
        m_out += html;
        m_count += shown;
    }

    // Ends the part here: what is open is closed, and opened again in the next.
    void cutPart()
    {
        // Tags close innermost first and reopen outermost first. With <b> and then <i> open, the
        // part ends in </i></b> and the next begins with <b><i>, so each part is well-formed rich
        // text by itself.
        for (qsizetype i = m_open.size() - 1; i >= 0; --i)
            m_out += m_open.at(i).close;
        m_parts.append(m_out);
        m_out.clear();
        for (const Markup& m : std::as_const(m_open))
            m_out += m.open;
        m_count = 0;
        m_run = 0;
    }

    // Where a run without white space that goes on into `text` must end
    // its part; -1 when it need not. Counts the run on otherwise.
    qsizetype longRunCut(QStringView text)
    {
        // On a cut `m_run` is left as it was, so the caller must follow with `cutPart`, which sets
        // it to zero. Without that the same cut would be reported again at once.
        if (!m_cutsLongRuns)
            return -1;
        qsizetype run = 0;
        const qsizetype cut = MarkdownParts::unbrokenCut(text, m_run, &run);
        if (cut < 0)
            m_run = run;
        return cut;
    }

    // Keeps `m_open` in step with the tags written so far. Tags that go through here survive a
    // part cut; on exit just `close` is used, so callers may pass an empty `open`.
    void markup(bool enter, const QString& open, const QString& close)
    {
        if (enter) {
            m_open.append({open, close});
            m_out += open;
        } else {
            if (!m_open.isEmpty())
                m_open.removeLast();
            m_out += close;
        }
    }

    // Writes a text node, cutting at the first space at or after the point where the part is full.
    // With a part size of 10 and 7 characters present, "abcdefgh ij" leaves room for 3, so the
    // search starts at index 3 and finds the space at 8. Nine characters, space included, finish
    // this part at 16, and "ij" opens the next.
    void appendText(const QString& text)
    {
        qsizetype from = 0;
        while (from < text.size()) {
            const QStringView rest = QStringView(text).sliced(from);
            qsizetype space = -1;
            // A text that fits exactly is not cut here; the part is then full, and a following
            // line break or a space in the next text ends it. Once the part is over its size, the
            // room is 0 and the first space will do.
            if (m_partCharacters > 0 && m_count + rest.size() > m_partCharacters) {
                const qsizetype room = std::max<qsizetype>(0, m_partCharacters - m_count);
                space = text.indexOf(QLatin1Char(' '), from + room);
            }
            // The text up to the space where the part is full (or all of it),
            // unless a long run ends the part before.
            const qsizetype upTo = space < 0 ? text.size() : space + 1;
            const qsizetype cut = longRunCut(QStringView(text).sliced(from, upTo - from));
            if (cut >= 0) {
                if (cut > 0)
                    append(escapeHtml(rest.first(cut)), cut);
                // Even a cut at 0 gets the loop forward: nothing is taken from the text, but the
                // run starts again at zero, so the next pass can consume characters. The space is
                // searched for again because the new part has its full room.
                cutPart();
                from += cut;
                continue;
            }
            append(escapeHtml(rest.first(upTo - from)), upTo - from);
            if (space < 0)
                return; // no place to cut in this text: the part runs on to the next
            cutPart();
            from = upTo;
        }
    }

    // The span goes through `markup`, so code cut in the middle keeps its font and background in
    // the next part. The spaces in the code are no cutting points, but its characters do count,
    // and a later space or line break in the paragraph ends the part.
    void appendCode(const QString& code)
    {
        // Keep runs of spaces inside code visible.
        auto escaped = [](QStringView piece) {
            // Rich text folds runs of spaces into one. Replacing each pair by a space and a
            // no-break space keeps the width while lines can still wrap: four spaces become "
            // &nbsp; &nbsp;".
            return escapeHtml(piece).replace(QLatin1String("  "), QLatin1String(" &nbsp;"));
        };
        markup(true,
               QStringLiteral("<span style=\"font-family:monospace; font-size:%1px; background-color:%2\">")
                   .arg(m_codePixelSize)
                   .arg(m_style.inlineCodeBackground),
               QStringLiteral("</span>"));
        // Long code is cut only where a run without white space is too long.
        QStringView rest(code);
        for (qsizetype cut = longRunCut(rest); cut >= 0; cut = longRunCut(rest)) {
            if (cut > 0)
                append(escaped(rest.first(cut)), cut);
            cutPart();
            rest = rest.sliced(cut);
        }
        append(escaped(rest), rest.size());
        markup(false, QString(), QStringLiteral("</span>"));
    }

    void openLink(const QString& url)
    {
        // No anchor inside an anchor, and none for a target the policy refuses:
        // the link text is then shown as plain text.
        const bool anchor = m_openAnchors == 0 && MarkdownLinks::isOpenable(url);
        // One entry per open link, including those written without an anchor, so that `closeLink`
        // knows whether there is a closing tag to write.
        m_linkStack.append(anchor);
        if (anchor) {
            ++m_openAnchors;
            markup(true, QStringLiteral("<a href=\"%1\">").arg(escapeHtml(url)), QStringLiteral("</a>"));
        }
    }

    void closeLink()
    {
        if (m_linkStack.isEmpty())
            return;
        if (m_linkStack.takeLast()) {
            --m_openAnchors;
            markup(false, QString(), QStringLiteral("</a>"));
        }
    }

    // Images are never loaded: the alt text stands in, linked to the image
    // when the policy allows opening it (so a click shows it in the browser).
    void appendImage(const QString& url, const QString& alt)
    {
        // Inside a link the alt text becomes part of that link's own anchor. Text and anchor are
        // added in one step and bypass `m_open`, so an image is kept whole even if it takes the
        // part beyond its size.
        const bool linkable = m_openAnchors == 0 && MarkdownLinks::isOpenable(url);
        // Without alt text the address itself is shown, provided it can be opened. Otherwise the
        // image leaves no trace in the text.
        const QString shown = !alt.isEmpty() ? alt : (linkable ? url : QString());
        if (shown.isEmpty())
            return;
        if (linkable)
            append(QStringLiteral("<a href=\"%1\">%2</a>").arg(escapeHtml(url), escapeHtml(shown)), shown.size());
        else
            append(escapeHtml(shown), shown.size());
    }

    // Held by reference: the style has to outlive the renderer.
    const MarkdownStyle& m_style;
    int m_codePixelSize;
    int m_partCharacters;
    bool m_cutsLongRuns;
    QStringList m_parts;
    QString m_out;
    // Characters shown in the current part, without markup and before escaping.
    qsizetype m_count = 0;
    qsizetype m_run = 0; // characters since the last white space in this part
    QList<Markup> m_open;
    // 0 or 1, because an anchor is opened just while none is open.
    int m_openAnchors = 0;
    QList<bool> m_linkStack;
};

// Widths of cell text in the body font (bold for the header), for tables
// drawn in parts: the sum of each character's advance, from a table kept for
// the process (shaping every cell would cost more than parsing the table).
// Without a GUI application (no fonts) an estimate.
class CellMeasure {
public:
    explicit CellMeasure(const MarkdownStyle& style)
    {
        // QFont accepts positive pixel sizes, hence the lower bound; the estimate in `width` uses
        // the same value.
        m_pixelSize = qMax(1, style.fontPixelSize);
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return;
        QFont font = style.fontFamily.isEmpty() ? QGuiApplication::font() : QFont(style.fontFamily);
        font.setPixelSize(m_pixelSize);
        static std::mutex mutex;
        static QHash<QString, std::shared_ptr<Advances>> cache;
        std::lock_guard lock(mutex);
        const QString key = font.key();
        auto& normal = cache[key];
        if (!normal)
            normal = std::make_shared<Advances>(font);
        font.setWeight(QFont::DemiBold);
        auto& bold = cache[font.key()];
        if (!bold)
            bold = std::make_shared<Advances>(font);
        m_body = normal;
        m_bold = bold;
    }

    // Rounds up, so that a column is not narrower than the measured text. The estimate is used
    // when the constructor found no GUI application: 10 characters at 14 px give 81.2, so 82, and
    // in bold 86.8, so 87.
    int width(const QString& text, bool bold) const
    {
        if (text.isEmpty())
            return 0;
        const std::shared_ptr<Advances>& advances = bold ? m_bold : m_body;
        if (!advances)
            return int(std::ceil(text.size() * m_pixelSize * (bold ? 0.62 : 0.58)));
        return int(std::ceil(advances->width(text)));
    }

private:
    // The advance of each character below U+3000, measured once; other text
    // is measured as it is.
    class Advances {
    public:
        // -1 marks a character that has not been measured yet; real advances are filled in on
        // first use.
        explicit Advances(const QFont& font) : m_metrics(font) { m_table.fill(-1); }
        qreal width(const QString& text)
        {
            // One table serves all measures with the same font, possibly on different threads, and
            // `width` writes to it as it goes.
            std::lock_guard lock(m_mutex);
            qreal total = 0;
            for (QChar c : text) {
                const char16_t u = c.unicode();
                // One character outside the table sends the whole text to the font metrics, and
                // the sum so far is discarded. Mixed text is thus measured in one piece rather
                // than pieced together from two methods.
                if (u >= m_table.size() || c.isSurrogate())
                    return m_metrics.horizontalAdvance(text);
                if (m_table[u] < 0)
                    m_table[u] = m_metrics.horizontalAdvance(c);
                total += m_table[u];
            }
            return total;
        }

    private:
        std::mutex m_mutex;
        QFontMetricsF m_metrics;
        std::array<qreal, 0x3000> m_table;
    };

    int m_pixelSize = 14;
    std::shared_ptr<Advances> m_body;
    std::shared_ptr<Advances> m_bold;
};

// cmark ends a block's literal with a line break that would show as an extra blank line. Just one
// is removed, so blank lines written at the end of the code remain: "a\n\n" becomes "a\n".
QString stripFinalLineBreak(QString code)
{
    if (code.endsWith(QLatin1Char('\n')))
        code.chop(1);
    return code;
}

// The first word of the info string: "cpp title=x" gives "cpp". Empty when there is no info string
// or it is blank.
QString languageOf(cmark_node* codeBlock)
{
    const char* info = cmark_node_get_fence_info(codeBlock);
    if (!info)
        return {};
    const QString text = QString::fromUtf8(info).trimmed();
    qsizetype end = 0;
    while (end < text.size() && !text.at(end).isSpace())
        ++end;
    return text.left(end);
}

// The table extension stores one letter per column, and 0 for a column without colons in the
// delimiter row, which ends up as Default.
MarkdownColumnAlignment alignmentOf(uint8_t a)
{
    switch (a) {
    case 'l': return MarkdownColumnAlignment::Left;
    case 'c': return MarkdownColumnAlignment::Center;
    case 'r': return MarkdownColumnAlignment::Right;
    default: return MarkdownColumnAlignment::Default;
    }
}

// The three bullets repeat with depth, so depth 3 looks like depth 0 again. The depth must not be
// negative.
QString bulletFor(int bulletDepth)
{
    static const QString bullets[] = {QStringLiteral("\u2022"), QStringLiteral("\u25E6"), QStringLiteral("\u25AA")};
    return bullets[bulletDepth % 3];
}

// Walks a cmark tree and flattens it into rows. Entering a quote or item pushes a container,
// leaving it pops one, and the blocks between are emitted with the containers open at that moment.
// A builder is good for one `build`, which moves its rows out and uses up the continuation.
class BlockBuilder {
public:
    BlockBuilder(const MarkdownStyle& style, const MarkdownListContinuation& continuation)
        : m_style(style)
        , m_continuation(continuation)
        , m_measure(style)
    {
    }

    // Blocks with inline content and tables are rendered whole on entry, after which the iterator
    // is set to their exit event so that their children are not visited again. Quotes, lists and
    // items are entered normally, because the blocks inside them become rows of their own.
    MarkdownParseResult build(cmark_node* document)
    {
        MarkdownParseResult result;
        int pendingFirstRow = -1;
        std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(document));
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
            cmark_node* n = cmark_iter_get_node(it.get());
            const bool enter = ev == CMARK_EVENT_ENTER;
            if (enter && cmark_node_parent(n) == document) {
                // A table that grew out of a paragraph leaves the paragraph's
                // leading lines in a new paragraph without a source position
                // (line 0), and takes that paragraph's first line as its own.
                // Both are then one unit for re-parsing.
                const int line = cmark_node_get_start_line(n);
                // The row of the first such paragraph is remembered, and the next block with a
                // real line takes it over. If the leftover paragraph is row 4 and its table row 5,
                // the unit starts at row 4 with the table's line.
                if (line <= 0) {
                    if (pendingFirstRow < 0)
                        pendingFirstRow = int(m_blocks.size());
                } else {
                    const int firstRow = pendingFirstRow >= 0 ? pendingFirstRow : int(m_blocks.size());
                    // A list that goes on numbering an earlier one keeps doing
                    // so when parsing starts at it again.
                    MarkdownListContinuation continuation;
                    // This has to be asked before the switch below handles the same event, since
                    // the List case there clears the continuation's active flag.
                    if (kindOf(n) == NodeKind::List && continues(n))
                        continuation = m_continuation;
                    addUnit(result, {firstRow, line, continuation}, growsWithoutParse(n));
                    pendingFirstRow = -1;
                }
                // Cleared at the start of each top-level block and set again below if that block
                // qualifies, so after the walk these describe the very last block of the text.
                // `lastTable` itself is not cleared and may name a table further up.
                result.lastFence = {};
                result.lastTableEndsText = false;
            }
            switch (kindOf(n)) {
            case NodeKind::BlockQuote:
                if (enter) {
                    pushContainer({MarkdownContainer::Kind::Quote, {}, MarkdownTaskState::None, false});
                } else {
                    popContainer();
                }
                break;
            case NodeKind::List:
                if (enter) {
                    ListState list{cmark_node_get_list_type(n) == CMARK_ORDERED_LIST,
                                   cmark_node_get_list_start(n),
                                   cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? QStringLiteral(")") : QStringLiteral("."),
                                   0, cmark_node_parent(n) == document};
                    // Parsing that starts at a later item of a list goes on
                    // numbering it.
                    if (list.topLevel && continues(n)) {
                        // The list's own start number is replaced. If a list starting at 5 is
                        // parsed again from its third item, the continuation carries 5 + 2 = 7,
                        // and the markers go on with 7 and 8 whatever numbers the text has there.
                        list.start = int(m_continuation.number);
                        m_continuation.active = false;
                    }
                    m_lists.append(list);
                } else if (!m_lists.isEmpty()) {
                    m_lists.removeLast();
                }
                break;
            case NodeKind::Item:
            case NodeKind::TaskItem:
                if (enter) {
                    // Later items of a top-level list are units of their own:
                    // a long list is then parsed again from its last item only.
                    if (!m_lists.isEmpty() && m_lists.last().topLevel && m_lists.last().itemIndex > 0) {
                        const ListState& list = m_lists.last();
                        MarkdownListContinuation next{true, list.ordered, qint64(list.start) + list.itemIndex, list.delimiter};
                        addUnit(result, {int(m_blocks.size()), cmark_node_get_start_line(n), next}, false);
                    }
                    pushContainer(itemContainer(n));
                    // Compared on exit with the row count at that time: if they are equal, nothing
                    // inside the item has produced a row.
                    m_rowsAtItemStart.append(m_blocks.size());
                } else {
                    // An empty item still shows its marker.
                    if (!m_rowsAtItemStart.isEmpty() && m_rowsAtItemStart.takeLast() == m_blocks.size()) {
                        MarkdownBlock empty;
                        emitBlock(std::move(empty));
                    }
                    popContainer();
                    // Counted up on exit, so while an item is open the index is its own zero-based
                    // position. Lists nested in the item are gone from the stack by now, so the
                    // last one is the item's own.
                    if (!m_lists.isEmpty())
                        ++m_lists.last().itemIndex;
                }
                break;
            case NodeKind::Paragraph:
                if (enter) {
                    const QStringList parts =
                        InlineRenderer(m_style, m_style.fontPixelSize, MarkdownParts::paragraphCharacters, true)
                            .renderParts(n);
                    for (qsizetype i = 0; i < parts.size(); ++i) {
                        MarkdownBlock b;
                        b.kind = MarkdownBlockKind::Paragraph;
                        b.richText = parts.at(i);
                        b.part = int(i);
                        b.lastPart = i + 1 == parts.size();
                        emitBlock(std::move(b));
                    }
                    cmark_iter_reset(it.get(), n, CMARK_EVENT_EXIT);
                }
                break;
            case NodeKind::Heading:
                if (enter) {
                    // In parts only where a run without white space is long.
                    const int level = qBound(1, cmark_node_get_heading_level(n), 6);
                    // The scaled size is passed on so that inline code shrinks relative to the
                    // heading: at a body size of 14, level 1 has 22 px and code in it 19 px.
                    const int px = int(std::lround(m_style.fontPixelSize * MarkdownStyling::headingScale(level)));
                    const QStringList parts = InlineRenderer(m_style, px, 0, true).renderParts(n);
                    for (qsizetype i = 0; i < parts.size(); ++i) {
                        MarkdownBlock b;
                        b.kind = MarkdownBlockKind::Heading;
                        b.headingLevel = level;
                        b.richText = parts.at(i);
                        b.part = int(i);
                        b.lastPart = i + 1 == parts.size();
                        emitBlock(std::move(b));
                    }
                    cmark_iter_reset(it.get(), n, CMARK_EVENT_EXIT);
                }
                break;
            case NodeKind::CodeBlock: {
                int fenceLength = 0, fenceOffset = 0;
                char fenceChar = 0;
                if (cmark_node_parent(n) == document && cmark_node_get_fenced(n, &fenceLength, &fenceOffset, &fenceChar)
                    && fenceOffset == 0) {
                    // Taken before the parts are emitted, so the row is that of the first part.
                    // Indented code, fences inside containers and indented fences are left out.
                    // The record does not tell whether the closing fence has been read.
                    result.lastFence = {int(m_blocks.size()), cmark_node_get_start_line(n), fenceChar, fenceLength};
                }
                const QString language = cmark_node_get_fence_info(n) ? languageOf(n) : QString();
                emitCodeParts(stripFinalLineBreak(literalOf(n)), language);
                break;
            }
            case NodeKind::HtmlBlock: {
                // Shown as the text it is, line breaks kept.
                MarkdownBlock b;
                b.kind = MarkdownBlockKind::Paragraph;
                // `escapeHtml` leaves line breaks alone and pre-wrap makes them visible. The block
                // stays a single row of any length, as it does not go through the part cutting.
                b.richText = QStringLiteral("<span style=\"white-space:pre-wrap\">%1</span>")
                                 .arg(escapeHtml(stripFinalLineBreak(literalOf(n))));
                emitBlock(std::move(b));
                break;
            }
            case NodeKind::ThematicBreak: {
                MarkdownBlock b;
                b.kind = MarkdownBlockKind::ThematicBreak;
                emitBlock(std::move(b));
                break;
            }
            case NodeKind::Table:
                if (enter) {
                    // Read before `emitTable` adds its rows, so that `lastTable` points to the
                    // table's first part. Tables inside quotes or items are drawn the same way but
                    // not recorded.
                    const int firstRow = int(m_blocks.size());
                    MarkdownParseResult::Table measured = emitTable(n);
                    if (cmark_node_parent(n) == document) {
                        measured.row = firstRow;
                        result.lastTable = std::move(measured);
                        result.lastTableEndsText = true;
                    }
                    cmark_iter_reset(it.get(), n, CMARK_EVENT_EXIT);
                }
                break;
            default:
                break;
            }
        }
        result.blocks = std::move(m_blocks);
        return result;
    }

private:
    // State of one open list. `start` and `itemIndex` together give an ordered item's number;
    // `topLevel` marks lists directly under the document, the ones whose items become units.
    struct ListState {
        bool ordered = false;
        int start = 1;
        QString delimiter;
        int itemIndex = 0;
        bool topLevel = false;
    };

    // Whether `list` is the list the parse continues: the text's first block,
    // of the same kind.
    bool continues(cmark_node* list) const
    {
        // A list nested at the start of an item or quote has no previous sibling either, so this
        // test alone is not enough: both callers also make sure that the list is at the top level.
        return m_continuation.active && cmark_node_previous(list) == nullptr
               && (cmark_node_get_list_type(list) == CMARK_ORDERED_LIST) == m_continuation.ordered;
    }

    // Whether more text at the end of this block can be added without parsing it again: true for
    // tables and for fences that are not indented. The fence test matches the one that sets
    // `lastFence` in `build`.
    static bool growsWithoutParse(cmark_node* n)
    {
        const NodeKind kind = kindOf(n);
        int length = 0, offset = 0;
        char character = 0;
        return kind == NodeKind::Table
               || (kind == NodeKind::CodeBlock && cmark_node_get_fenced(n, &length, &offset, &character) && offset == 0);
    }

    // `units` collects all starts, while `lastTopLevel` keeps the latest two in text order: after
    // units A, B and C it holds B and C.
    static void addUnit(MarkdownParseResult& result, MarkdownParseResult::TopLevelStart start, bool growsWithoutParse)
    {
        result.units.append({start.line, growsWithoutParse});
        if (result.lastTopLevel.size() == 2)
            result.lastTopLevel.removeFirst();
        result.lastTopLevel.append(std::move(start));
    }

    // Describes the item being entered, from the innermost list. It relies on `itemIndex` not
    // having been advanced for this item yet.
    MarkdownContainer itemContainer(cmark_node* item)
    {
        MarkdownContainer c;
        c.kind = MarkdownContainer::Kind::ListItem;
        c.showsMarker = true;
        // A task item shows its check state in place of a marker, also in an ordered list, whose
        // count still advances past it.
        if (kindOf(item) == NodeKind::TaskItem) {
            c.task = cmark_gfm_extensions_get_tasklist_item_checked(item) ? MarkdownTaskState::Done
                                                                          : MarkdownTaskState::Open;
            return c;
        }
        if (m_lists.isEmpty()) {
            c.marker = bulletFor(0);
            return c;
        }
        const ListState& list = m_lists.last();
        if (list.ordered) {
            // Added in 64 bits, so a large start number cannot overflow. The second item of a list
            // starting at 3 with a parenthesis gets "4)".
            c.marker = QString::number(qint64(list.start) + list.itemIndex) + list.delimiter;
        } else {
            // Counts the bullet lists around the innermost one and skips ordered lists. A bullet
            // list inside an ordered list inside a bullet list has depth 1 and gets the second
            // bullet.
            int bulletDepth = 0;
            for (qsizetype i = 0; i + 1 < m_lists.size(); ++i)
                bulletDepth += m_lists.at(i).ordered ? 0 : 1;
            c.marker = bulletFor(bulletDepth);
        }
        return c;
    }

    // `m_depth` counts all levels while `m_containers` stops at the drawing limit, so
    // `popContainer` can tell whether the level it leaves was stored.
    void pushContainer(const MarkdownContainer& c)
    {
        ++m_depth;
        if (m_depth <= kMaxDrawnContainers)
            m_containers.append(c);
    }

    void popContainer()
    {
        // Tested before the depth goes down: leaving level 13 removes nothing, because it was not
        // stored, and leaving level 12 removes the last stored container.
        if (m_depth <= kMaxDrawnContainers && !m_containers.isEmpty())
            m_containers.removeLast();
        --m_depth;
    }

    // All rows pass through here. The row takes a copy of the containers first and the markers are
    // switched off afterwards, so an item's first row shows its marker and later rows are merely
    // indented. For "- - a" both markers land on the same row.
    void emitBlock(MarkdownBlock&& b)
    {
        b.containers = m_containers;
        for (MarkdownContainer& c : m_containers)
            c.showsMarker = false;
        m_blocks.append(std::move(b));
    }

    void emitCodeParts(const QString& code, const QString& language)
    {
        const QList<qsizetype> starts = MarkdownParts::codePartStarts(code);
        int line = 1;
        for (qsizetype i = 0; i < starts.size(); ++i) {
            const qsizetype from = starts.at(i);
            // The line break between two parts belongs to neither, hence the -1; the gap between
            // the rows stands for it. The last part runs to the end of the code.
            const qsizetype to = i + 1 < starts.size() ? starts.at(i + 1) - 1 : code.size();
            MarkdownBlock b;
            b.kind = MarkdownBlockKind::CodeBlock;
            b.language = language;
            b.code = code.mid(from, to - from);
            b.part = int(i);
            b.lastPart = i + 1 == starts.size();
            b.firstLine = line;
            // A part holds one line more than it has line breaks. A first part of three lines has
            // two breaks, so the next part's `firstLine` is 1 + 2 + 1 = 4.
            line += int(b.code.count(QLatin1Char('\n'))) + 1;
            emitBlock(std::move(b));
        }
    }

    // Reads the whole table, then emits it in parts. The returned widths are those of the single
    // rows, not yet merged into columns, so a caller can combine them again for other groups of
    // rows.
    MarkdownParseResult::Table emitTable(cmark_node* table)
    {
        MarkdownParseResult::Table measured;
        const int columns = cmark_gfm_extensions_get_table_columns(table);
        const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table);
        QList<MarkdownColumnAlignment> alignments;
        for (int i = 0; i < columns; ++i)
            alignments.append(alignmentOf(aligns ? aligns[i] : 0));
        QStringList header;
        QList<QStringList> rows;
        bool first = true;
        for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
            if (kindOf(row) != NodeKind::TableRow)
                continue;
            const bool isHeader = first && cmark_gfm_extensions_get_table_row_is_header(row);
            QStringList cells;
            QList<int> widths;
            for (cmark_node* cell = cmark_node_first_child(row); cell && cells.size() < columns;
                 cell = cmark_node_next(cell)) {
                cells.append(InlineRenderer(m_style, m_style.fontPixelSize).render(cell));
                // Measured from the plain text, since the rendered cell contains tags and escapes
                // that take no room on screen.
                widths.append(m_measure.width(plainTextOf(cell), isHeader));
            }
            // Short rows are filled up with empty cells of width 0, so each row has as many cells
            // and widths as the table has columns.
            while (cells.size() < columns) {
                cells.append(QString());
                widths.append(0);
            }
            if (isHeader) {
                header = cells;
                measured.headerWidths = widths;
            } else {
                rows.append(cells);
                measured.rowWidths.append(widths);
            }
            first = false;
        }
        if (measured.headerWidths.isEmpty())
            measured.headerWidths = QList<int>(columns, 0);
        // One row per part of at most MarkdownParts::tableRows body rows,
        // each with the header and the widths of its own cells.
        const qsizetype partCount = std::max<qsizetype>(1, (rows.size() + MarkdownParts::tableRows - 1) / MarkdownParts::tableRows);
        // The part count is rounded up and at least 1: a table with just a header still gets a
        // row, and one body row more than a full part starts a second part.
        for (qsizetype part = 0; part < partCount; ++part) {
            MarkdownBlock b;
            b.kind = MarkdownBlockKind::Table;
            b.table.alignments = alignments;
            b.table.header = header;
            b.table.columnWidths = measured.headerWidths;
            const qsizetype from = part * MarkdownParts::tableRows;
            const qsizetype to = std::min<qsizetype>(rows.size(), from + MarkdownParts::tableRows);
            for (qsizetype r = from; r < to; ++r) {
                b.table.rows.append(rows.at(r));
                // Starts from the header's widths and widens with the rows of this part alone, so
                // two parts of one table can differ in their column widths.
                b.table.columnWidths = widestCells(b.table.columnWidths, measured.rowWidths.at(r));
            }
            b.part = int(part);
            b.lastPart = part + 1 == partCount;
            emitBlock(std::move(b));
        }
        return measured;
    }

    // Held by reference: the style has to live as long as the builder.
    const MarkdownStyle& m_style;
    MarkdownListContinuation m_continuation;
    CellMeasure m_measure;
    QList<MarkdownBlock> m_blocks;
    // The open containers that are drawn, outermost first. Their `showsMarker` flags change as
    // rows are emitted.
    QList<MarkdownContainer> m_containers;
    QList<ListState> m_lists;
    QList<qsizetype> m_rowsAtItemStart;
    int m_depth = 0;
};

}

// Column by column maximum. The longer list sets the length, and its surplus entries are kept:
// {40, 10} and {25, 30, 5} give {40, 30, 5}. An empty list leaves the other unchanged.
QList<int> widestCells(const QList<int>& a, const QList<int>& b)
{
    QList<int> out = a.size() >= b.size() ? a : b;
    const QList<int>& other = a.size() >= b.size() ? b : a;
    for (qsizetype i = 0; i < other.size(); ++i)
        out[i] = std::max(out.at(i), other.at(i));
    return out;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Quotes are
// covered too because the result is also placed inside href attributes. It can be longer than the
// input, which is why callers count shown characters on the unescaped text.
QString escapeHtml(QStringView text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default: out += c; break;
        }
    }
    return out;
}

// Parses `size` bytes, which need no terminating zero, so a slice of a larger buffer can be
// passed. Line numbers in the result count from 1 at the start of that slice, and `continuation`
// supplies the list numbering from before it.
MarkdownParseResult parse(const char* utf8, qsizetype size, const MarkdownStyle& style,
                          const MarkdownListContinuation& continuation)
{
    ensureExtensionsRegistered();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : kExtensions) {
        // An extension that is not found is skipped, and its syntax is then read as ordinary
        // Markdown.
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    cmark_parser_feed(parser.get(), utf8, size_t(size));
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document)
        return {};
    // The rows hold converted copies of the tree's text, so the tree and the parser can be freed
    // when this returns.
    return BlockBuilder(style, continuation).build(document.get());
}

MarkdownParseResult parse(const QByteArray& utf8, const MarkdownStyle& style)
{
    return parse(utf8.constData(), utf8.size(), style);
}

MarkdownParseResult parse(const QString& text, const MarkdownStyle& style)
{
    // The temporary UTF-8 array lives until the call is over, which is long enough because the
    // result does not point into it.
    return parse(text.toUtf8(), style);
}

}
