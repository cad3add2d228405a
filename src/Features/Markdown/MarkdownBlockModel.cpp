/*
 * Serves a MarkdownDocument to views as a list model, one row per block part, while a long or
 * growing text is taken in slice by slice. A new text becomes m_target; catchUp feeds it to
 * m_document until the turn's time is spent and goes on from the event loop, and apply carries
 * each result into m_rows with the matching model signals. Rows are served from m_rows and its
 * parallel lists, which change only inside apply. Large finished documents pass from one model to
 * another through two static collections.
 */
#include "Features/Markdown/MarkdownBlockModel.h"

#include "Features/Markdown/CodeBlockText.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QSet>
#include <QTimer>
#include <QFontMetricsF>
#include <QGuiApplication>

#include <cmath>

namespace {

// The names leave the model through KindRole, so a view that tests for "rule" or "plain" depends
// on this exact spelling.
QString kindName(MarkdownBlockKind kind)
{
    // Without a default case the compiler can warn when a kind is added but not named here. A
    // value outside the enum ends in the empty string below.
    switch (kind) {
    case MarkdownBlockKind::Paragraph: return QStringLiteral("paragraph");
    case MarkdownBlockKind::Heading: return QStringLiteral("heading");
    case MarkdownBlockKind::CodeBlock: return QStringLiteral("code");
    case MarkdownBlockKind::Table: return QStringLiteral("table");
    case MarkdownBlockKind::ThematicBreak: return QStringLiteral("rule");
    case MarkdownBlockKind::PlainText: return QStringLiteral("plain");
    case MarkdownBlockKind::Note: return QStringLiteral("note");
    }
    return {};
}

QString taskName(MarkdownTaskState task)
{
    switch (task) {
    case MarkdownTaskState::None: return QStringLiteral("none");
    case MarkdownTaskState::Open: return QStringLiteral("open");
    case MarkdownTaskState::Done: return QStringLiteral("done");
    }
    return {};
}

QString alignmentName(MarkdownColumnAlignment a)
{
    switch (a) {
    case MarkdownColumnAlignment::Left: return QStringLiteral("left");
    case MarkdownColumnAlignment::Center: return QStringLiteral("center");
    case MarkdownColumnAlignment::Right: return QStringLiteral("right");
    case MarkdownColumnAlignment::Default: break;
    }
    return QStringLiteral("default");
}

// Writes the alpha with three decimals: black at alpha 0.08 becomes "rgba(0,0,0,0.080)". These
// placeholders ignore the locale, which keeps the decimal separator a point, as CSS needs.
QString cssColor(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Whether two texts have a different number of lines, without counting all of
// a long text when one only extends the other (streamed code).
bool lineCountDiffers(const QString& a, const QString& b)
{
    const QStringView shorter = a.size() <= b.size() ? QStringView(a) : QStringView(b);
    const QStringView longer = a.size() <= b.size() ? QStringView(b) : QStringView(a);
    // When one text extends the other, only the added tail can bring new lines: from "a\nb" to
    // "a\nb c" the tail " c" holds no line break, so the counts are equal.
    if (longer.startsWith(shorter))
        return longer.sliced(shorter.size()).contains(QLatin1Char('\n'));
    return a.count(QLatin1Char('\n')) != b.count(QLatin1Char('\n'));
}

// The roles whose value differs between two versions of a row, so a view
// re-reads only those (a growing paragraph: its text and revision).
QList<int> changedRoles(const MarkdownBlock& a, const MarkdownBlock& b)
{
    if (a.kind != b.kind)
        return {};   // a different delegate: every role
    // The revision is listed whatever else differs, so the list for two rows of one kind is never
    // empty; dataChanged would take an empty list for all roles.
    QList<int> roles{MarkdownBlockModel::RevisionRole};
    if (a.richText != b.richText)
        roles << MarkdownBlockModel::RichTextRole;
    if (a.headingLevel != b.headingLevel)
        roles << MarkdownBlockModel::HeadingLevelRole << MarkdownBlockModel::FontScaleRole;
    if (a.containers != b.containers)
        roles << MarkdownBlockModel::ContainersRole << MarkdownBlockModel::QuoteDepthRole << MarkdownBlockModel::ListDepthRole;
    if (a.language != b.language)
        roles << MarkdownBlockModel::LanguageRole << MarkdownBlockModel::HeaderLabelRole;
    if (a.code != b.code) {
        roles << MarkdownBlockModel::CodeRole << MarkdownBlockModel::DrawnCodeRole;
        // While the last line of streamed code is still growing, its line numbers and line count
        // stay the same and need not be read again.
        if (lineCountDiffers(a.code, b.code))
            roles << MarkdownBlockModel::LineNumbersRole << MarkdownBlockModel::LineCountRole;
    }
    if (a.table.header != b.table.header)
        roles << MarkdownBlockModel::TableHeaderRole;
    if (a.table.rows != b.table.rows)
        roles << MarkdownBlockModel::TableRowsRole;
    // TableCellsRole joins header and body in one list, so a change in either makes it stale.
    if (a.table.header != b.table.header || a.table.rows != b.table.rows)
        roles << MarkdownBlockModel::TableCellsRole;
    if (a.table.alignments != b.table.alignments)
        roles << MarkdownBlockModel::TableAlignmentsRole << MarkdownBlockModel::TableColumnCountRole;
    if (a.table != b.table)
        roles << MarkdownBlockModel::TableColumnsRole << MarkdownBlockModel::TableLinesRole;
    if (a.part != b.part)
        roles << MarkdownBlockModel::PartRole;
    if (a.lastPart != b.lastPart)
        roles << MarkdownBlockModel::LastPartRole;
    if (a.firstLine != b.firstLine)
        roles << MarkdownBlockModel::FirstLineRole << MarkdownBlockModel::LineNumbersRole;
    if (a.kind == MarkdownBlockKind::PlainText && a.code != b.code)
        roles << MarkdownBlockModel::PlainTextRole;
    // The height hint is computed from the row's measure, part and containers instead of being
    // kept in the block, so it is listed without a test.
    roles << MarkdownBlockModel::HeightHintRole;
    return roles;
}

}

namespace {

// Models alive now, and documents of large texts that models let go of a
// moment ago (a streamed answer's live view, just before the stored message
// shows the same text): a model shown the same text takes the rows over.
QSet<MarkdownBlockModel*>& liveModels()
{
    // Plain pointers: the constructor adds a model and the destructor removes it, so an entry does
    // not outlive its model.
    static QSet<MarkdownBlockModel*> models;
    return models;
}

// An expired entry stays in the list until adoptEqualDocument next searches it or newer entries
// push it out.
struct ReleasedDocument {
    MarkdownDocument document;
    QDeadlineTimer expiry;
};

QList<ReleasedDocument>& releasedDocuments()
{
    static QList<ReleasedDocument> documents;
    return documents;
}

// Bounds what is held for a handover: the two newest documents, each usable for 10000 ms, that is
// ten seconds.
constexpr int kReleasedKept = 2;
constexpr int kReleasedMs = 10000;

} // namespace

MarkdownBlockModel::MarkdownBlockModel(QObject* parent)
    : QAbstractListModel(parent)
    , m_font(QGuiApplication::font())
{
    measureFont();
    m_document.setStyle(currentStyle());
    liveModels().insert(this);
}

MarkdownBlockModel::~MarkdownBlockModel()
{
    liveModels().remove(this);
    releaseDocument();
}

int MarkdownBlockModel::bodyPixelSize() const
{
    // QFontInfo gives the resolved size, whereas QFont::pixelSize is -1 for a font set in points.
    // The floor of 1 keeps the size positive.
    return qMax(1, QFontInfo(m_font).pixelSize());
}

// Gathers the choices that end up inside the rich text. adoptEqualDocument compares the whole
// style, so a document rendered with another font size or code background is not taken over.
MarkdownStyle MarkdownBlockModel::currentStyle() const
{
    MarkdownStyle style;
    style.fontPixelSize = bodyPixelSize();
    style.fontFamily = m_font.family();
    style.inlineCodeBackground = cssColor(m_codeBackground);
    return style;
}

void MarkdownBlockModel::setMarkdown(const QString& markdown)
{
    // Before componentComplete the text is only parked. A later one replaces it, so just the last
    // is parsed.
    if (!m_complete) {
        if (m_pendingMarkdown != markdown) {
            m_pendingMarkdown = markdown;
            emit markdownChanged();
        }
        return;
    }
    if (markdown.size() == m_target.size() && markdown == m_target)
        return;
    m_target = markdown;
    // Runs before the signal, so a listener of markdownChanged already meets whatever rows this
    // first turn could bring.
    catchUp();
    emit markdownChanged();
}

void MarkdownBlockModel::setCaughtUp(bool caughtUp)
{
    if (caughtUp == m_caughtUp)
        return;
    m_caughtUp = caughtUp;
    emit caughtUpChanged();
}

// Brings the rows closer to `markdown`, a slice at a time for as long as a
// turn of the event loop may take; schedules the rest from the event loop.
void MarkdownBlockModel::catchUp()
{
    QElapsedTimer turn;
    turn.start();
    // The time is tested after a slice, so a turn makes progress even when one slice alone
    // outlasts the budget.
    do {
        switch (catchUpSlice()) {
        case Slice::done:
            setCaughtUp(true);
            return;
        case Slice::waiting:
            // The worker's answer brings the rest.
            setCaughtUp(false);
            return;
        case Slice::more:
            break;
        }
    } while (turn.nsecsElapsed() < std::chrono::nanoseconds(turnBudget).count());
    setCaughtUp(false);
    // At most one continuation is queued. Several calls of setMarkdown before it runs share it,
    // and it works on whatever m_target is by then.
    if (m_catchUpQueued)
        return;
    m_catchUpQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_catchUpQueued = false;
        // Things may have moved on since the timer was set, for instance when a later setMarkdown
        // has already finished the work.
        if (m_complete && !m_caughtUp)
            catchUp();
    });
}

// One slice: done once the rows show all of `markdown`.
MarkdownBlockModel::Slice MarkdownBlockModel::catchUpSlice()
{
    const QStringView shown = m_document.text();
    // A shared buffer means that the shown text is the start of the target, which spares comparing
    // characters. The length test rules out an empty document, whose data pointer proves nothing.
    const bool sameBuffer = m_document.length() > 0 && shown.constData() == m_target.constData();
    bool grows = m_target.size() >= shown.size();
    if (grows && !sameBuffer) {
        // A short text is compared on the spot. A longer one goes to a worker, so that the
        // comparison does not hold up the event loop.
        if (shown.size() < checkAsideCharacters) {
            grows = QStringView(m_target).startsWith(shown);
        } else {
            const std::optional<bool> extends = targetExtendsShown();
            if (!extends)
                return Slice::waiting;
            // A proven extension lets the document go on in the new string; otherwise the steps
            // below begin again at character 0.
            grows = *extends;
            if (grows)
                m_document.continueIn(m_target);
        }
    }
    // Looking for a ready document is worth it only when much is left to parse: a text that starts
    // over, or more than one slice still to add.
    const bool large = !grows || m_target.size() - shown.size() > sliceCharacters;
    if (large && adoptEqualDocument(m_target))
        return Slice::done;
    // Has to come before setText replaces the old text, or there would be nothing left to hand
    // over.
    if (!grows)
        releaseDocument();
    const qsizetype from = grows ? shown.size() : 0;
    // Past the formatting budget the rest is only cut into plain parts:
    // larger slices cost no more.
    const qsizetype slice = m_document.cut() == MarkdownDocument::Cut::none ? sliceCharacters : 16 * sliceCharacters;
    if (m_target.size() - from <= slice) {
        apply(m_document.setText(m_target));
        return Slice::done;
    }
    qsizetype to = from + slice;
    // More than `slice` characters remain here, so `to` lies inside the text and one step further
    // cannot pass its end. Without that step a slice could end between the two halves of a
    // surrogate pair, such as an emoji.
    if (m_target.at(to - 1).isHighSurrogate())
        ++to;
    apply(m_document.setText(m_target, to));
    return Slice::more;
}

// Whether `markdown` starts with the shown text, once a worker has compared
// them; absent until then. One check runs at a time: a text that comes while
// one runs is checked after it.
std::optional<bool> MarkdownBlockModel::targetExtendsShown()
{
    const QStringView shown = m_document.text();
    if (m_prefixCheck) {
        // A check is still running. catchUp then marks the model as behind, and the finished
        // handler below calls it again.
        if (!m_prefixCheck->extends)
            return std::nullopt;
        // The answer counts only for the very strings it was made from. They are told apart by
        // address and length, because comparing characters here would do the worker's job on this
        // thread.
        const bool same = m_prefixCheck->target.constData() == m_target.constData()
                          && m_prefixCheck->target.size() == m_target.size()
                          && m_prefixCheck->shown.constData() == shown.constData()
                          && m_prefixCheck->shownLength == shown.size();
        const bool extends = *m_prefixCheck->extends;
        m_prefixCheck.reset();
        if (same)
            return extends;
    }
    // Needs a target at least as long as the shown text, which catchUpSlice tests first: the
    // worker takes first(shownLength) of both.
    m_prefixCheck = PrefixCheck{m_target, m_document.buffer(), shown.size(), std::nullopt};
    auto* watcher = new QFutureWatcher<bool>(this);
    // Connected before setFuture, so that a comparison which ends at once is not missed. With the
    // model as parent and context, the handler does not run once the model is gone.
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Only a finished check is ever reset, so the one this watcher belongs to is still here.
        // catchUp picks the answer up through targetExtendsShown and may start another check,
        // which has no answer yet and is therefore left alone below.
        m_prefixCheck->extends = watcher->result();
        if (m_complete && !m_caughtUp)
            catchUp();
        // Not (or no longer) wanted: let go of the texts.
        if (m_prefixCheck && m_prefixCheck->extends)
            m_prefixCheck.reset();
    });
    // The worker gets its own copy of the check and reads nothing of the model, which may receive
    // new text meanwhile.
    watcher->setFuture(QtConcurrent::run([check = *m_prefixCheck] {
        return QStringView(check.target).first(check.shownLength) == QStringView(check.shown).first(check.shownLength);
    }));
    return std::nullopt;
}

// A large text this model is letting go of stays at hand a moment, for a
// model about to show the same text.
void MarkdownBlockModel::releaseDocument()
{
    // A document still catching up holds only the beginning of its text, and a short one would not
    // be searched for, since adoptEqualDocument applies the same limit.
    if (!m_caughtUp || m_document.length() < shareFromCharacters)
        return;
    QList<ReleasedDocument>& released = releasedDocuments();
    // Newest first, so that cutting the list from its end drops the oldest.
    released.prepend({m_document, QDeadlineTimer(kReleasedMs)});
    while (released.size() > kReleasedKept)
        released.removeLast();
}

bool MarkdownBlockModel::adoptEqualDocument(const QString& text)
{
    if (text.size() < shareFromCharacters)
        return false;
    const MarkdownStyle style = currentStyle();
    // The cheap tests come first: characters are compared only for a document of the same length,
    // style and budget.
    auto fits = [&](const MarkdownDocument& document) {
        return document.length() == text.size() && document.style() == style
               && document.budget() == m_document.budget() && document.text() == text;
    };
    for (MarkdownBlockModel* other : std::as_const(liveModels())) {
        if (other != this && other->m_caughtUp && fits(other->m_document)) {
            replaceDocument(other->m_document);
            return true;
        }
    }
    QList<ReleasedDocument>& released = releasedDocuments();
    released.removeIf([](const ReleasedDocument& r) { return r.expiry.hasExpired(); });
    for (const ReleasedDocument& r : std::as_const(released)) {
        if (fits(r.document)) {
            replaceDocument(r.document);
            return true;
        }
    }
    return false;
}

void MarkdownBlockModel::replaceDocument(const MarkdownDocument& document)
{
    // The rows of another document share no history with the present ones, so each row that both
    // have counts as changed. Going from 8 rows to 5 reports rows 0 to 4 and leaves 5 to 7 for
    // apply to remove.
    MarkdownDocumentChange change;
    change.oldCount = int(m_rows.size());
    m_document = document;
    change.newCount = int(m_document.blocks().size());
    for (int row = 0; row < qMin(change.oldCount, change.newCount); ++row)
        change.changedRows.append(row);
    apply(change, true);
}

// A new font or colour changes every row: a short text is rendered again at
// once, a long one anew a slice at a time.
void MarkdownBlockModel::restyle()
{
    if (m_document.text().size() <= sliceCharacters) {
        apply(m_document.setStyle(currentStyle()));
        return;
    }
    // An empty document in the new style takes all rows away, and catchUp then starts from the
    // beginning of m_target. A large enough text that another model already shows in the new style
    // is adopted instead.
    replaceDocument(MarkdownDocument(currentStyle(), m_document.budget()));
    catchUp();
}

void MarkdownBlockModel::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    // Has to precede restyle, since the width guesses made in apply use these metrics.
    measureFont();
    if (m_complete)
        restyle();
    emit fontChanged();
}

void MarkdownBlockModel::setInlineCodeBackground(const QColor& color)
{
    if (color == m_codeBackground)
        return;
    m_codeBackground = color;
    if (m_complete)
        restyle();
    emit inlineCodeBackgroundChanged();
}

void MarkdownBlockModel::classBegin()
{
    // Created by QML: wait for every property before the first parse.
    m_complete = false;
}

void MarkdownBlockModel::componentComplete()
{
    m_complete = true;
    // The style goes in before the text, so the first parse already uses the final font and
    // colour.
    apply(m_document.setStyle(currentStyle()));
    m_target = m_pendingMarkdown;
    m_pendingMarkdown.clear();
    catchUp();
}

// Brings the rows in line with m_document, which must already hold the new state while m_rows
// still holds the old one. Surplus rows go first, then changed rows are replaced, then new ones
// are appended. A changed row is looked up in both states, so it must exist in both.
void MarkdownBlockModel::apply(const MarkdownDocumentChange& change, bool shareRows)
{
    const QList<MarkdownBlock>& blocks = m_document.blocks();
    const QList<quint64>& revisions = m_document.revisions();
    const QList<MarkdownRowMeasure>& measures = m_document.measures();
    const int oldCount = int(m_rows.size());
    const int newCount = int(blocks.size());

    // Tables whose parts change may change the widths every part is drawn at.
    QHash<int, QList<int>> tablesBefore;
    // Remembers the widths of the table that `row` belongs to, under its first row. This has to
    // happen before m_rows changes, since only the old parts give the old widths.
    auto noteTable = [&](int row) {
        if (row < m_rows.size() && m_rows.at(row).kind == MarkdownBlockKind::Table) {
            const int first = firstRowOfBlock(row);
            if (!tablesBefore.contains(first))
                tablesBefore.insert(first, tableColumnWidths(first));
        }
    };
    for (int row : change.changedRows)
        noteTable(row);
    // A table at the old end can gain or lose parts while its other rows stay as they are, and one
    // part more or less can alter the widest cell.
    if (newCount != oldCount && oldCount > 0)
        noteTable(oldCount - 1);
    // Drops the widths that noteTable has just cached from the old rows; the comparison further
    // down needs them computed anew.
    m_tableWidths.clear();

    if (newCount < oldCount) {
        // From 8 rows to 5 this announces rows 5 to 7. The four lists run in parallel, so all of
        // them are cut before endRemoveRows.
        beginRemoveRows({}, newCount, oldCount - 1);
        m_rows.resize(newCount);
        m_revisions.resize(newCount);
        m_measures.resize(newCount);
        m_rowWidthGuesses.resize(newCount);
        endRemoveRows();
    }

    // Changed rows, each told with the roles that changed; neighbours with
    // the same roles are told together.
    const QList<int>& changed = change.changedRows;
    qsizetype i = 0;
    while (i < changed.size()) {
        const int first = changed.at(i);
        const QList<int> roles = changedRoles(m_rows.at(first), blocks.at(first));
        m_rows[first] = blocks.at(first);
        m_revisions[first] = revisions.at(first);
        m_measures[first] = measures.at(first);
        // Reads m_rows and m_measures at this row, so it has to follow both assignments.
        m_rowWidthGuesses[first] = rowWidthGuess(first);
        int last = first;
        ++i;
        // The neighbour's roles are worked out while its old version is still in m_rows. Changed
        // rows 2, 3, 4 and 7 with equal roles give one signal for 2 to 4 and another for 7.
        while (i < changed.size() && changed.at(i) == last + 1
               && changedRoles(m_rows.at(changed.at(i)), blocks.at(changed.at(i))) == roles) {
            last = changed.at(i);
            m_rows[last] = blocks.at(last);
            m_revisions[last] = revisions.at(last);
            m_measures[last] = measures.at(last);
            m_rowWidthGuesses[last] = rowWidthGuess(last);
            ++i;
        }
        emit dataChanged(index(first), index(last), roles);
    }

    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        if (oldCount == 0 && shareRows) {
            // Every row is new and the document is another model's (a long
            // text taken over): the lists are shared rather than copied row
            // by row, which took a few microseconds a row.
            m_rows = blocks;
            m_revisions = revisions;
            m_measures = measures;
            m_rowWidthGuesses.clear();
        } else {
            for (int row = oldCount; row < newCount; ++row) {
                m_rows.append(blocks.at(row));
                m_revisions.append(revisions.at(row));
                m_measures.append(measures.at(row));
            }
        }
        // Serves both branches above, since a guess needs the row and its measure in place.
        for (int row = oldCount; row < newCount; ++row)
            m_rowWidthGuesses.append(rowWidthGuess(row));
        endInsertRows();
    }

    for (auto it = tablesBefore.cbegin(); it != tablesBefore.cend(); ++it) {
        const int first = it.key();
        // A table that is gone or has become another kind of block needs no signal here, nor does
        // one whose widths stayed the same.
        if (first >= m_rows.size() || m_rows.at(first).kind != MarkdownBlockKind::Table
            || tableColumnWidths(first) == it.value())
            continue;
        int last = first;
        // Reaches the parts that did not change themselves: a wider cell in one part widens its
        // column in all of them.
        while (last + 1 < m_rows.size() && !m_rows.at(last).lastPart && m_rows.at(last + 1).kind == MarkdownBlockKind::Table)
            ++last;
        emit dataChanged(index(first), index(last), {TableColumnWidthsRole, TableWidthRole});
    }

    if (newCount != oldCount)
        emit countChanged();
    if (m_document.cut() != m_cut) {
        m_cut = m_document.cut();
        emit cutChanged();
    }
    // Taken over all rows again, because the widest one may have shrunk or been removed. It is 0
    // when no row reaches the limit in rowWidthGuess.
    qreal wide = 0;
    for (qreal guess : std::as_const(m_rowWidthGuesses))
        wide = std::max(wide, guess);
    if (wide != m_wideRowWidth) {
        m_wideRowWidth = wide;
        emit wideRowWidthChanged();
    }
}

QString MarkdownBlockModel::cutName() const
{
    switch (m_cut) {
    case MarkdownDocument::Cut::none: return QString();
    case MarkdownDocument::Cut::size: return QStringLiteral("size");
    case MarkdownDocument::Cut::longLine: return QStringLiteral("longLine");
    case MarkdownDocument::Cut::nesting: return QStringLiteral("nesting");
    }
    return {};
}

// The text colour is not part of MarkdownStyle, so nothing is rendered again.
void MarkdownBlockModel::setTextColor(const QColor& color)
{
    if (color == m_textColor)
        return;
    m_textColor = color;
    emit textColorChanged();
}

void MarkdownBlockModel::setLayoutWidth(qreal width)
{
    // A width of at least 1 suits the relative test of qFuzzyCompare, which does not work near 0.
    // heightHint uses the new value from its next call on.
    width = std::max<qreal>(1, width);
    if (qFuzzyCompare(width, m_layoutWidth))
        return;
    m_layoutWidth = width;
    emit layoutWidthChanged();
}

// The parts of a block lie in consecutive rows and count from 0, so part 2 in row 7 leads to row
// 5. `row` must be a valid row.
int MarkdownBlockModel::firstRowOfBlock(int row) const
{
    return qMax(0, row - m_rows.at(row).part);
}

QString MarkdownBlockModel::codeAt(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).kind != MarkdownBlockKind::CodeBlock)
        return {};
    int r = firstRowOfBlock(row);
    QString code = m_rows.at(r).code;
    // The next part number must follow on directly, which keeps a separate code block out when the
    // rest of this one has not arrived yet.
    while (!m_rows.at(r).lastPart && r + 1 < m_rows.size() && m_rows.at(r + 1).kind == MarkdownBlockKind::CodeBlock
           && m_rows.at(r + 1).part == m_rows.at(r).part + 1) {
        ++r;
        // The line break between two parts is in neither of them and is put back here: "a\nb" and
        // "c" give "a\nb\nc".
        code += QLatin1Char('\n') + m_rows.at(r).code;
    }
    return code;
}

qreal MarkdownBlockModel::scrollX(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return 0;
    return m_scrollX.value(firstRowOfBlock(row), 0);
}

void MarkdownBlockModel::setScrollX(int row, qreal x)
{
    if (row < 0 || row >= m_rows.size())
        return;
    // The offset is kept under the block's first row, so all its parts scroll together. The signal
    // names that row too, not the one passed in.
    const int first = firstRowOfBlock(row);
    // Adding 1 to both sides lets qFuzzyCompare deal with an offset of 0.
    if (qFuzzyCompare(m_scrollX.value(first, 0) + 1, x + 1))
        return;
    m_scrollX.insert(first, x);
    emit scrollXChanged(first);
}

// Merges the widths of all parts of a table and widens the result: a widest cell of 55 px gives
// ceil(60.5) + 2 = 63. The list is cached under the first row until the next apply; a row that is
// no table gives an empty list.
QList<int> MarkdownBlockModel::tableColumnWidths(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).kind != MarkdownBlockKind::Table)
        return {};
    const int first = firstRowOfBlock(row);
    const auto cached = m_tableWidths.constFind(first);
    if (cached != m_tableWidths.cend())
        return *cached;
    QList<int> widths;
    for (int r = first; r < m_rows.size() && m_rows.at(r).kind == MarkdownBlockKind::Table; ++r) {
        widths = MarkdownParser::widestCells(widths, m_rows.at(r).table.columnWidths);
        // Without this stop a second table right below would be merged into this one.
        if (m_rows.at(r).lastPart)
            break;
    }
    // Room for bold and inline code, measured in the body font.
    for (int& w : widths)
        w = int(std::ceil(w * 1.1)) + 2;
    m_tableWidths.insert(first, widths);
    return widths;
}

namespace {

constexpr int kCellPaddingX = 8;
constexpr int kCellPaddingY = 4;

// Characters a rich text shows (its tags left out, an entity counting one).
} // namespace

// Each column gets 8 px of padding on both sides, so widths of 63 and 40 give 79 + 56 = 135.
qreal MarkdownBlockModel::tableWidth(int row) const
{
    const QList<int> widths = tableColumnWidths(row);
    qreal total = 0;
    for (int w : widths)
        total += w + 2 * kCellPaddingX;
    return total;
}

// One rich text per column, a paragraph per row: plain paragraphs lay out
// far faster than a rich-text table, and every row is one line high (cells do
// not wrap), so the view lines the columns up and draws the grid around them.
QStringList MarkdownBlockModel::tableColumns(int row) const
{
    const MarkdownBlock& b = m_rows.at(row);
    const int columns = b.table.columnCount();
    const bool header = b.part == 0;
    QStringList out;
    out.reserve(columns);
    for (int c = 0; c < columns; ++c) {
        QString html;
        html.reserve((b.table.rows.size() + 1) * 64);
        // The bottom margin of 8 px stands for the padding below this cell and above the next one.
        auto appendCell = [&](const QString& cell, bool bold) {
            html += bold ? QStringLiteral("<p style=\"margin:0; margin-bottom:%1px; white-space:pre; font-weight:600\">")
                               .arg(2 * kCellPaddingY)
                         : QStringLiteral("<p style=\"margin:0; margin-bottom:%1px; white-space:pre\">").arg(2 * kCellPaddingY);
            // The non-breaking space gives an empty cell a line of text, so its row is as high as
            // in the other columns.
            html += cell.isEmpty() ? QStringLiteral("&nbsp;") : cell;
            html += QStringLiteral("</p>");
        };
        if (header)
            appendCell(c < b.table.header.size() ? b.table.header.at(c) : QString(), true);
        // A cell missing from a short row is written as an empty one; skipping it would shift the
        // later rows of this column upwards.
        for (const QStringList& cells : b.table.rows)
            appendCell(c < cells.size() ? cells.at(c) : QString(), false);
        out.append(html);
    }
    return out;
}

// Every guess of every row asks for these; measured once per font.
void MarkdownBlockModel::measureFont()
{
    const QFontMetricsF metrics(m_font);
    m_lineSpacing = metrics.lineSpacing();
    m_averageCharWidth = metrics.averageCharWidth();
}

// With 8 px per character a paragraph of 100 characters comes to 800 and counts as 0, while one of
// 200 comes to 1600 and is kept. A code line of 200 characters gives 200 * 8 * 0.85 + 60 = 1420.
qreal MarkdownBlockModel::rowWidthGuess(int row) const
{
    // Only rows surely wider than any bubble count: the others report their
    // own width once laid out.
    constexpr qreal wide = 1000;
    const MarkdownBlock& b = m_rows.at(row);
    const MarkdownRowMeasure& measure = m_measures.at(row);
    qreal guess = 0;
    switch (b.kind) {
    case MarkdownBlockKind::Paragraph:
        guess = measure.characters * m_averageCharWidth;
        break;
    case MarkdownBlockKind::PlainText:
        guess = measure.longestLine * m_averageCharWidth;
        break;
    case MarkdownBlockKind::CodeBlock:
        guess = measure.longestLine * m_averageCharWidth * 0.85 + 60;
        break;
    case MarkdownBlockKind::Table: {
        qreal total = 0;
        // Adds the same allowance as tableColumnWidths, unrounded and for this part alone: three
        // columns of 300 px give 3 * (330 + 2 + 16) = 1044.
        for (int w : b.table.columnWidths)
            total += w * 1.1 + 2 + 2 * kCellPaddingX;
        guess = total;
        break;
    }
    default:
        break;
    }
    return guess >= wide ? guess : 0;
}

qreal MarkdownBlockModel::heightHint(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return 0;
    const MarkdownBlock& b = m_rows.at(row);
    const MarkdownRowMeasure& measure = m_measures.at(row);
    const qreal line = m_lineSpacing;
    // Each container takes 22 px off the width. The floor of 40 keeps deep nesting from making it
    // zero or negative.
    const qreal width = std::max<qreal>(40, m_layoutWidth - 22 * b.containers.size());
    auto wrappedLines = [&](qsizetype characters, qsizetype breaks, double scale) {
        // At 600 px and 8 px per character 75 fit in a line, so 200 characters with one line break
        // count as ceil(2.67) + 1 = 4 lines.
        const qreal perLine = std::max<qreal>(1, width / (m_averageCharWidth * scale));
        return std::max<qreal>(1, std::ceil(characters / perLine) + breaks);
    };
    switch (b.kind) {
    case MarkdownBlockKind::Paragraph:
    case MarkdownBlockKind::Heading: {
        const double scale = MarkdownStyling::headingScale(b.kind == MarkdownBlockKind::Heading ? b.headingLevel : 0);
        return wrappedLines(measure.characters, measure.lineBreaks, scale) * line * scale + 4;
    }
    case MarkdownBlockKind::PlainText:
        return wrappedLines(measure.characters, measure.lineBreaks, 1) * line + 4;
    // Code is counted by its line breaks alone, not by the width. At a line spacing of 20 ten
    // lines take 10 * 20.4 = 204, and a block in a single part adds 34 + 20 + 8, which makes 266.
    case MarkdownBlockKind::CodeBlock: {
        const qreal codeLine = line * 0.85 * 1.2;
        return (b.part == 0 ? 34 : 0) + (measure.lineBreaks + 1) * codeLine + 20 + (b.lastPart ? 8 : 0);
    }
    case MarkdownBlockKind::Table:
        // Agrees with tableColumns: one line and 8 px per row, the header in the first part only.
        // At a spacing of 17, 20 body rows take 21 * 25 = 525 in part 0 and 500 in a later part.
        return (b.table.rows.size() + (b.part == 0 ? 1 : 0)) * (line + 2 * kCellPaddingY);
    case MarkdownBlockKind::Note:
        return line + 8;
    case MarkdownBlockKind::ThematicBreak:
        return 9;
    }
    return line;
}

int MarkdownBlockModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MarkdownBlockModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const MarkdownBlock& b = m_rows.at(index.row());
    switch (role) {
    case KindRole: return kindName(b.kind);
    case RevisionRole: return m_revisions.at(index.row());
    case RichTextRole: return b.richText;
    case HeadingLevelRole: return b.headingLevel;
    case FontScaleRole: return MarkdownStyling::headingScale(b.kind == MarkdownBlockKind::Heading ? b.headingLevel : 0);
    // QML cannot read the fields of this plain struct, so each container goes out as a map with
    // named entries, outermost first.
    case ContainersRole: {
        QVariantList list;
        for (const MarkdownContainer& c : b.containers) {
            list.append(QVariantMap{
                {QStringLiteral("kind"), c.kind == MarkdownContainer::Kind::Quote ? QStringLiteral("quote") : QStringLiteral("item")},
                {QStringLiteral("marker"), c.marker},
                {QStringLiteral("task"), taskName(c.task)},
                {QStringLiteral("showsMarker"), c.showsMarker},
            });
        }
        return list;
    }
    case QuoteDepthRole: return b.quoteDepth();
    case ListDepthRole: return b.listDepth();
    case LanguageRole: return b.language;
    case HeaderLabelRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::headerLabel(b.language) : QString();
    case CodeRole: return b.code;
    case DrawnCodeRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::drawnCode(b.code) : QString();
    case LineNumbersRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::lineNumbers(b.code, b.firstLine) : QString();
    case LineCountRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::lineCount(b.code) : 0;
    case TableHeaderRole: return b.table.header;
    case TableRowsRole: {
        QVariantList rows;
        for (const QStringList& r : b.table.rows)
            rows.append(r);
        return rows;
    }
    // Header and body in one flat list, row after row. With 3 columns, column 2 of body row 1 is
    // at (1 + 1) * 3 + 2 = 8, all counted from 0.
    case TableCellsRole: {
        QStringList cells = b.table.header;
        for (const QStringList& r : b.table.rows)
            cells += r;
        return cells;
    }
    case TableAlignmentsRole: {
        QStringList names;
        for (MarkdownColumnAlignment a : b.table.alignments)
            names.append(alignmentName(a));
        return names;
    }
    case TableColumnCountRole: return b.table.columnCount();
    case PartRole: return b.part;
    case LastPartRole: return b.lastPart;
    case FirstLineRole: return b.firstLine;
    case TableColumnsRole: return b.kind == MarkdownBlockKind::Table ? tableColumns(index.row()) : QStringList();
    case TableColumnWidthsRole: {
        QVariantList widths;
        for (int w : tableColumnWidths(index.row()))
            widths.append(w);
        return widths;
    }
    case TableWidthRole: return b.kind == MarkdownBlockKind::Table ? tableWidth(index.row()) : 0.0;
    case TableLinesRole: return b.kind == MarkdownBlockKind::Table ? int(b.table.rows.size()) + (b.part == 0 ? 1 : 0) : 0;
    // Relies on the parts before this one being full: at 20 rows each, part 2 starts at body row
    // 40.
    case TableFirstBodyRowRole: return b.part * MarkdownParts::tableRows;
    case PlainTextRole:
        if (b.kind == MarkdownBlockKind::PlainText)
            return b.code;
        // Asks the document and not m_cut, which apply updates only after the rows are inserted; a
        // view reading a new note during the insertion would otherwise get the old reason.
        return b.kind == MarkdownBlockKind::Note ? MarkdownDocument::noteText(m_document.cut()) : QString();
    case HeightHintRole: return heightHint(index.row());
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    // QML binds to these names. A new role needs an entry here, a case in data() and a place in
    // changedRoles, or views miss its value or its updates.
    return {
        {KindRole, "kind"},
        {RevisionRole, "revision"},
        {RichTextRole, "richText"},
        {HeadingLevelRole, "headingLevel"},
        {FontScaleRole, "fontScale"},
        {ContainersRole, "containers"},
        {QuoteDepthRole, "quoteDepth"},
        {ListDepthRole, "listDepth"},
        {LanguageRole, "language"},
        {HeaderLabelRole, "headerLabel"},
        {CodeRole, "code"},
        {DrawnCodeRole, "drawnCode"},
        {LineNumbersRole, "lineNumbers"},
        {LineCountRole, "lineCount"},
        {TableHeaderRole, "tableHeader"},
        {TableRowsRole, "tableRows"},
        {TableCellsRole, "tableCells"},
        {TableAlignmentsRole, "tableAlignments"},
        {TableColumnCountRole, "tableColumnCount"},
        {PartRole, "part"},
        {LastPartRole, "lastPart"},
        {FirstLineRole, "firstLine"},
        {TableColumnsRole, "tableColumns"},
        {TableColumnWidthsRole, "tableColumnWidths"},
        {TableWidthRole, "tableWidth"},
        {TableLinesRole, "tableLines"},
        {TableFirstBodyRowRole, "tableFirstBodyRow"},
        {PlainTextRole, "plainText"},
        {HeightHintRole, "heightHint"},
    };
}
