/*
 * Makes, places and discards delegates so that a model of rows looks like one tall column while
 * only rows in or near view have items. Model signals, property changes, delegate heights and
 * viewport moves all update the row records and then ask for a layout; the layout pass drops rows
 * out of range, makes missing ones within a time budget and positions what is left. Row heights
 * start as model hints and become real once a delegate reports its own, which can move later rows
 * and call for another pass. Rows, tops, made items and their reverse lookup describe the same row
 * numbering, so a change to the model's rows has to update them together.
 */
#include "Features/Markdown/LazyColumn.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <algorithm>

namespace {

// The time one frame may spend making rows, shared by every column of the
// thread: a row can take tens of milliseconds to lay out (a long line at a
// narrow width), and a jump or a width change may put hundreds of rows on
// screen at once. Rows past it are made in the next frames; a frame always
// makes its first row, so the view gets there.
std::chrono::nanoseconds g_frameBudget = std::chrono::milliseconds(8);

// One frame's allowance. `open` tells whether the clock already runs for the current turn of the
// event loop; `made` counts rows attempted, and makeItem raises it, not the check that grants
// permission.
struct FrameRows {
    QElapsedTimer clock;
    bool open = false;
    int made = 0;
};

FrameRows& frameRows()
{
    static FrameRows rows;
    return rows;
}

// Whether the frame under way may make one more row. A frame is what runs
// before the event loop's next turn (polishing can run several times in it).
bool frameMayMakeRow()
{
    FrameRows& frame = frameRows();
    if (!frame.open) {
        frame.open = true;
        frame.made = 0;
        frame.clock.start();
        // Closes the frame on the next turn of the event loop. It is posted to the application
        // object rather than to a column, so destroying the column that opened the frame cannot
        // leave it open for the others.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { frameRows().open = false; }, Qt::QueuedConnection);
    }
    // With nothing made yet the clock is ignored, so even a budget of 0 yields one row per frame.
    // With 8 ms, a row may start at 7.9 ms and run over; the next one is then refused.
    return frame.made == 0 || frame.clock.nsecsElapsed() < g_frameBudget.count();
}

} // namespace

// The budget is global: it applies to every column from its next check on, until it is set again.
void LazyColumn::setFrameBudgetForTesting(std::chrono::nanoseconds budget)
{
    g_frameBudget = budget;
}

LazyColumn::LazyColumn(QQuickItem* parent)
    : QQuickItem(parent)
{
    // The column paints nothing itself; only its delegates do.
    setFlag(ItemHasContents, false);
}

// setParentItem makes the column a visual parent only, which does not own its children, so they
// are deleted here. An item sits either in m_items or in the pool, never in both, so none is
// deleted twice.
LazyColumn::~LazyColumn()
{
    for (QQuickItem* item : std::as_const(m_items))
        delete item;
    for (const QList<QQuickItem*>& pooled : std::as_const(m_pool))
        qDeleteAll(pooled);
}

// Pooled items are already absent from m_items, so this changes neither madeCount nor the layout.
// Their entries in m_reuseKey go too, or the hash would keep pointers to deleted items.
void LazyColumn::clearPool()
{
    for (const QList<QQuickItem*>& pooled : std::as_const(m_pool)) {
        for (QQuickItem* item : pooled) {
            m_reuseKey.remove(item);
            item->setParentItem(nullptr);
            item->deleteLater();
        }
    }
    m_pool.clear();
}

QString LazyColumn::reuseKeyOf(int row) const
{
    if (m_reuseRole < 0 || !m_model)
        return {};
    return m_model->data(m_model->index(row, 0), m_reuseRole).toString();
}

void LazyColumn::setReuseRole(const QString& role)
{
    if (role == m_reuseRoleName)
        return;
    m_reuseRoleName = role;
    // The pool is keyed by values of the old role, so kept delegates can't be carried over;
    // resetRows also looks up the new role's number.
    resetRows();
    emit reuseRoleChanged();
}

void LazyColumn::componentComplete()
{
    QQuickItem::componentComplete();
    m_complete = true;
    watchViewport();
    requestLayout();
}

void LazyColumn::setModel(QAbstractItemModel* model)
{
    if (model == m_model)
        return;
    for (const auto& c : std::as_const(m_modelConnections))
        disconnect(c);
    m_modelConnections.clear();
    m_model = model;
    if (m_model) {
        m_modelConnections << connect(m_model, &QAbstractItemModel::rowsInserted, this, &LazyColumn::rowsInserted)
                           << connect(m_model, &QAbstractItemModel::rowsRemoved, this, &LazyColumn::rowsRemoved)
                           << connect(m_model, &QAbstractItemModel::dataChanged, this, &LazyColumn::dataChanged)
                           << connect(m_model, &QAbstractItemModel::modelReset, this, &LazyColumn::resetRows)
                           << connect(m_model, &QAbstractItemModel::layoutChanged, this, &LazyColumn::resetRows)
                           << connect(m_model, &QAbstractItemModel::rowsMoved, this, &LazyColumn::resetRows)
                           << connect(m_model, &QObject::destroyed, this, [this] { setModel(nullptr); });
    }
    resetRows();
    emit modelChanged();
}

void LazyColumn::setDelegate(QQmlComponent* delegate)
{
    if (delegate == m_delegate)
        return;
    m_delegate = delegate;
    resetRows();
    emit delegateChanged();
}

void LazyColumn::setSpacing(qreal spacing)
{
    // qFuzzyCompare is of no use when one side is 0, so both sides are moved up by 1 first.
    if (qFuzzyCompare(spacing + 1, m_spacing + 1))
        return;
    m_spacing = spacing;
    // Heights don't depend on the spacing, so made delegates stay and only the tops are computed
    // again.
    m_topsDirty = true;
    requestLayout();
    emit spacingChanged();
}

void LazyColumn::setJoinRole(const QString& role)
{
    if (role == m_joinRoleName)
        return;
    m_joinRoleName = role;
    resetRows();
    emit joinRoleChanged();
}

void LazyColumn::setHeightHintRole(const QString& role)
{
    if (role == m_hintRoleName)
        return;
    m_hintRoleName = role;
    resetRows();
    emit heightHintRoleChanged();
}

void LazyColumn::setCacheBuffer(qreal buffer)
{
    if (qFuzzyCompare(buffer + 1, m_cacheBuffer + 1))
        return;
    // A negative buffer would shrink the range below what is on screen, so it is held at 0.
    m_cacheBuffer = std::max<qreal>(0, buffer);
    requestLayout();
    emit cacheBufferChanged();
}

QQuickItem* LazyColumn::itemAt(int row) const
{
    return m_items.value(row, nullptr);
}

// --- Rows ----------------------------------------------------------------

void LazyColumn::resolveRoles()
{
    m_roleNames = m_model ? m_model->roleNames() : QHash<int, QByteArray>();
    // Stays -1 for a role that has no name set or that the model doesn't offer; the code that uses
    // these numbers takes -1 as "feature off".
    m_joinRole = m_hintRole = m_reuseRole = -1;
    for (auto it = m_roleNames.cbegin(); it != m_roleNames.cend(); ++it) {
        if (!m_reuseRoleName.isEmpty() && it.value() == m_reuseRoleName.toUtf8())
            m_reuseRole = it.key();
        if (!m_joinRoleName.isEmpty() && it.value() == m_joinRoleName.toUtf8())
            m_joinRole = it.key();
        if (!m_hintRoleName.isEmpty() && it.value() == m_hintRoleName.toUtf8())
            m_hintRole = it.key();
    }
}

// Gives a row as it is before any delegate exists: not measured, with the model's guess as height.
// Without a hint role the height is 0, so many rows seem to fit on screen until delegates are made
// and push the later ones down.
LazyColumn::Row LazyColumn::rowFromModel(int row) const
{
    Row r;
    if (!m_model)
        return r;
    const QModelIndex index = m_model->index(row, 0);
    if (m_hintRole >= 0)
        r.height = std::max<qreal>(0, m_model->data(index, m_hintRole).toReal());
    if (m_joinRole >= 0) {
        const QVariant join = m_model->data(index, m_joinRole);
        // A role may be a bool or a number; for a number anything but 0 joins the row to the one
        // before it.
        r.joined = join.typeId() == QMetaType::Bool ? join.toBool() : join.toInt() != 0;
    }
    return r;
}

void LazyColumn::resetRows()
{
    // deleteLater lets an item finish a signal handler it may be running. Clearing m_rowOfItem
    // also silences these items: a late heightChanged finds no row in itemHeightChanged and is
    // ignored.
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        it.value()->setParentItem(nullptr);
        it.value()->deleteLater();
    }
    m_items.clear();
    m_rowOfItem.clear();
    clearPool();
    // Has to come before the rows are read, since rowFromModel uses the role numbers found here.
    resolveRoles();
    const int count = m_model ? m_model->rowCount() : 0;
    m_rows.clear();
    m_rows.reserve(count);
    for (int row = 0; row < count; ++row)
        m_rows.append(rowFromModel(row));
    m_topsDirty = true;
    requestLayout();
    emit countChanged();
    emit madeCountChanged();
}

// Renumbers made items from row `from` on. With rows 3, 4 and 5 made, inserting two rows at 4
// gives 3, 6 and 7. The result is built in a new hash because shifting in place could overwrite an
// entry not yet moved.
void LazyColumn::shiftItems(int from, int by)
{
    QHash<int, QQuickItem*> moved;
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        const int row = it.key() >= from ? it.key() + by : it.key();
        moved.insert(row, it.value());
        m_rowOfItem.insert(it.value(), row);
        // Delegates see their row through `index`, so bindings on it follow the move.
        if (row != it.key())
            it.value()->setProperty("index", row);
    }
    m_items = std::move(moved);
}

void LazyColumn::rowsInserted(const QModelIndex& parent, int first, int last)
{
    // The column shows top-level rows only; changes below a child index don't concern it.
    if (parent.isValid())
        return;
    const int count = last - first + 1;
    shiftItems(first, count);
    for (int row = first; row <= last; ++row)
        m_rows.insert(row, rowFromModel(row));
    m_topsDirty = true;
    requestLayout();
    emit countChanged();
}

void LazyColumn::rowsRemoved(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid())
        return;
    // Items of the removed rows must leave m_items before the shift, or the items moving up would
    // land on their keys. Removing rows 4 and 5 then moves the item of row 7 to row 5.
    for (int row = first; row <= last; ++row)
        dropItem(row);
    m_rows.remove(first, last - first + 1);
    shiftItems(last + 1, -(last - first + 1));
    m_topsDirty = true;
    requestLayout();
    emit countChanged();
    emit madeCountChanged();
}

void LazyColumn::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    if (topLeft.parent().isValid())
        return;
    // An empty role list means that anything may have changed. A role that is off is -1 and so
    // isn't found in a list of real roles.
    const bool hintChanged = roles.isEmpty() || roles.contains(m_hintRole);
    const bool joinChanged = roles.isEmpty() || roles.contains(m_joinRole);
    const bool keyChanged = m_reuseRole >= 0 && (roles.isEmpty() || roles.contains(m_reuseRole));
    for (int row = topLeft.row(); row <= bottomRight.row() && row < m_rows.size(); ++row) {
        if (QQuickItem* item = m_items.value(row, nullptr)) {
            setItemProperties(item, row, roles);
            // The key stored for an item must follow its row's data, since dropItem files the item
            // in the pool under that key.
            if (keyChanged)
                m_reuseKey.insert(item, reuseKeyOf(row));
        }
        // A measured row ignores new hints: the height its delegate reported counts for more than
        // a guess.
        if (joinChanged || (hintChanged && !m_rows.at(row).measured)) {
            const Row fresh = rowFromModel(row);
            if (joinChanged)
                m_rows[row].joined = fresh.joined;
            if (hintChanged && !m_rows.at(row).measured)
                m_rows[row].height = fresh.height;
            m_topsDirty = true;
        }
    }
    requestLayout();
}

// --- Delegates -----------------------------------------------------------

void LazyColumn::setItemProperties(QQuickItem* item, int row, const QList<int>& roles)
{
    const QModelIndex index = m_model->index(row, 0);
    const QMetaObject* meta = item->metaObject();
    // Only declared properties are written; setProperty with an unknown name would quietly add a
    // dynamic property to the item.
    auto write = [&](int role, const QByteArray& name) {
        if (meta->indexOfProperty(name.constData()) >= 0)
            item->setProperty(name.constData(), m_model->data(index, role));
    };
    if (roles.isEmpty()) {
        for (auto it = m_roleNames.cbegin(); it != m_roleNames.cend(); ++it)
            write(it.key(), it.value());
    } else {
        for (int role : roles) {
            const auto name = m_roleNames.constFind(role);
            if (name != m_roleNames.cend())
                write(role, *name);
        }
    }
}

// Gives a row its delegate, from the pool if one of the same key waits there, else newly created.
// Either way the item is entered in both lookups before its height is read, because
// itemHeightChanged finds the row through m_rowOfItem.
void LazyColumn::makeItem(int row)
{
    if (!m_delegate || !m_model || m_items.contains(row))
        return;
    // Counted before it is known whether an item results, so a delegate that fails to create still
    // uses up the frame's free first row.
    ++frameRows().made;
    // A kept delegate of the same kind: new properties, no new objects.
    if (m_reuseRole >= 0) {
        const QString key = reuseKeyOf(row);
        auto pooled = m_pool.find(key);
        if (pooled != m_pool.end() && !pooled->isEmpty()) {
            // Its entry in m_reuseKey stays valid, as the pool was searched by this row's key.
            // Anything inside the delegate that depends on neither a role nor `index` keeps the
            // state it had for its former row.
            QQuickItem* item = pooled->takeLast();
            m_items.insert(row, item);
            m_rowOfItem.insert(item, row);
            // The width first: the new text is then laid out once, at it.
            item->setWidth(width());
            item->setProperty("index", row);
            setItemProperties(item, row, {});
            item->setVisible(true);
            // dropItem cut the connection, and it is restored only now, so heights passed through
            // while the properties were being set are not reported; the final one is read once
            // below.
            connect(item, &QQuickItem::heightChanged, this, [this, item] { itemHeightChanged(item); });
            itemHeightChanged(item);
            emit madeCountChanged();
            return;
        }
    }
    QQmlContext* context = m_delegate->creationContext() ? m_delegate->creationContext() : qmlContext(this);
    // Creation is split so that the role values and `index` are in place before completeCreate;
    // required properties must have their values by then.
    QObject* object = m_delegate->beginCreate(context);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        delete object;
        return;
    }
    const QModelIndex index = m_model->index(row, 0);
    const QMetaObject* meta = item->metaObject();
    QVariantMap properties;
    for (auto it = m_roleNames.cbegin(); it != m_roleNames.cend(); ++it) {
        if (meta->indexOfProperty(it.value().constData()) >= 0)
            properties.insert(QString::fromUtf8(it.value()), m_model->data(index, it.key()));
    }
    if (meta->indexOfProperty("index") >= 0)
        properties.insert(QStringLiteral("index"), row);
    m_delegate->setInitialProperties(item, properties);
    item->setParentItem(this);
    item->setWidth(width());
    m_delegate->completeCreate();
    // itemAt hands this item to QML, where an object without a parent could be taken over by the
    // JavaScript garbage collector. The column deletes it itself.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    m_items.insert(row, item);
    m_rowOfItem.insert(item, row);
    if (m_reuseRole >= 0)
        m_reuseKey.insert(item, reuseKeyOf(row));
    connect(item, &QQuickItem::heightChanged, this, [this, item] { itemHeightChanged(item); });
    // The height settled during creation, before the connection existed, so it has to be read once
    // by hand.
    itemHeightChanged(item);
    emit madeCountChanged();
}

// Takes a row's item away, into the pool or to deletion, and leaves the row's record with its last
// height so that the column doesn't jump. It doesn't emit madeCountChanged; the callers do that
// once for all the rows they drop.
void LazyColumn::dropItem(int row)
{
    QQuickItem* item = m_items.take(row);
    if (!item)
        return;
    m_rowOfItem.remove(item);
    // A pooled item belongs to no row, so its height changes must not reach the column.
    disconnect(item, nullptr, this, nullptr);
    item->setVisible(false);
    constexpr int kKeptPerKind = 4;
    // The stored key is used instead of asking the model, because for removed rows the model no
    // longer has the data. Up to four items wait per key; a fifth is deleted.
    const auto key = m_reuseKey.constFind(item);
    if (key != m_reuseKey.cend() && m_pool.value(*key).size() < kKeptPerKind) {
        m_pool[*key].append(item);
        return;
    }
    m_reuseKey.remove(item);
    item->setParentItem(nullptr);
    item->deleteLater();
}

void LazyColumn::itemHeightChanged(QQuickItem* item)
{
    const auto found = m_rowOfItem.constFind(item);
    if (found == m_rowOfItem.cend())
        return;
    Row& row = m_rows[*found];
    const qreal height = item->height();
    // The first report is taken even when it equals the guess, since it is what marks the row as
    // measured.
    if (row.measured && qFuzzyCompare(row.height + 1, height + 1))
        return;
    row.height = height;
    row.measured = true;
    m_topsDirty = true;
    requestLayout();
}

// --- Layout --------------------------------------------------------------

void LazyColumn::ensureTops()
{
    // The size check covers rows added or removed; m_tops holds one entry more than m_rows, the
    // last being the total height.
    if (!m_topsDirty && m_tops.size() == m_rows.size() + 1)
        return;
    m_tops.resize(m_rows.size() + 1);
    qreal y = 0;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        // With spacing 6, heights 20, 30 and 10 and the third row joined, the tops are 0, 26 and
        // 56, and the total is 66.
        if (i > 0 && !m_rows.at(i).joined)
            y += m_spacing;
        m_tops[i] = y;
        y += m_rows.at(i).height;
    }
    m_tops[m_rows.size()] = y;
    m_topsDirty = false;
}

qreal LazyColumn::rowTop(int row)
{
    ensureTops();
    // A row number past the end gives the total height, a negative one the top of the first row.
    return m_tops.value(qBound(0, row, int(m_rows.size())), 0);
}

int LazyColumn::rowAt(qreal y)
{
    ensureTops();
    if (m_rows.isEmpty())
        return -1;
    // The last row whose top is at or above y.
    const auto it = std::upper_bound(m_tops.cbegin(), m_tops.cend() - 1, y);
    return qBound(0, int(it - m_tops.cbegin()) - 1, int(m_rows.size()) - 1);
}

QRectF LazyColumn::visibleRect() const
{
    if (m_flickable) {
        // The viewport's corner in the column's own coordinates: when the column's top is 1000
        // pixels above the Flickable's, this is y = 1000, directly comparable with m_tops.
        const QPointF origin = mapFromItem(m_flickable, QPointF(0, 0));
        return QRectF(origin, QSizeF(m_flickable->width(), m_flickable->height()));
    }
    if (QQuickWindow* w = window())
        return QRectF(mapFromScene(QPointF(0, 0)), QSizeF(w->width(), w->height()));
    // In no window: the first screenful.
    return QRectF(0, 0, width(), 1000);
}

void LazyColumn::updatePolish()
{
    // Rows on screen are made first, then rows in the buffer around them,
    // nearest first, as long as the frame has time (see frameMayMakeRow);
    // the rest in the next frames.
    bool more = false;
    // Returns false only when the frame's time is up, and then sets `more`. True doesn't promise
    // an item: makeItem may have had no delegate to create from.
    auto make = [&](int row) {
        if (m_items.contains(row))
            return true;
        if (!frameMayMakeRow()) {
            more = true;
            return false;
        }
        makeItem(row);
        return true;
    };
    // Making rows can change their heights and so which rows are on screen:
    // a few rounds settle it.
    for (int round = 0; round < 4 && !more; ++round) {
        ensureTops();
        const QRectF visible = visibleRect();
        m_lastVisible = visible;
        // These defaults form empty ranges. If the column is hidden or out of reach they stay,
        // every made row counts as greater than `last` and is dropped, and the loops below do
        // nothing.
        int first = -1, last = -2, shownFirst = -1, shownLast = -2;
        if (!m_rows.isEmpty() && isVisible()) {
            const qreal top = visible.top() - m_cacheBuffer;
            const qreal bottom = visible.bottom() + m_cacheBuffer;
            if (bottom >= 0 && top <= m_tops.last()) {
                first = rowAt(top);
                last = rowAt(bottom);
            }
            if (visible.bottom() >= 0 && visible.top() <= m_tops.last()) {
                shownFirst = rowAt(visible.top());
                shownLast = rowAt(visible.bottom());
            }
        }
        // A copy of the keys, because dropItem changes m_items during the loop.
        const QList<int> made = m_items.keys();
        for (int row : made) {
            if (row < first || row > last)
                dropItem(row);
        }
        const bool wasDirty = m_topsDirty;
        const int madeBefore = int(m_items.size());
        for (int row = shownFirst; row <= shownLast && row >= 0; ++row) {
            if (!make(row))
                break;
        }
        // The buffer, nearest rows first; none in a frame that already made
        // rows on screen (the view is moving fast: they would soon be gone).
        const bool bufferNow = !more && int(m_items.size()) == madeBefore;
        // Works outwards on both sides. With rows 10 to 14 on screen and a range of 8 to 17, the
        // order is 15, 9, 16, 8, 17.
        for (int distance = 1; first >= 0 && !more; ++distance) {
            const int below = shownLast + distance;
            const int above = shownFirst - distance;
            const bool belowIn = shownLast >= 0 && below <= last;
            const bool aboveIn = shownFirst >= 0 && above >= first;
            if (!belowIn && !aboveIn)
                break;
            for (int row : {below, above}) {
                if (!(row == below ? belowIn : aboveIn) || m_items.contains(row))
                    continue;
                // A missing buffer row that may not be made now still sets `more`, which brings on
                // another pass to fetch it.
                if (!bufferNow || !make(row)) {
                    more = true;
                    break;
                }
            }
        }
        if (shownFirst < 0) {
            // Nothing of the column is on screen: its buffer alone.
            for (int row = first; row <= last && row >= 0 && !more; ++row)
                make(row);
        }
        // Reports the drops; makeItem has already announced each new item itself.
        if (made.size() != m_items.size())
            emit madeCountChanged();
        // Another round is needed only if a delegate's height differed from what the tops were
        // computed with.
        if (!m_topsDirty || wasDirty == m_topsDirty)
            break;
    }
    ensureTops();
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        // Setting the width may change a delegate's height; itemHeightChanged then marks the tops
        // dirty and asks for the next layout.
        it.value()->setPosition(QPointF(0, m_tops.at(it.key())));
        it.value()->setWidth(width());
    }
    // This total includes guessed heights, so it is corrected step by step as rows are made.
    setImplicitHeight(m_tops.isEmpty() ? 0 : m_tops.last());
    // The rest in the next frame (a polish asked for now would run in this
    // one).
    if (more && !m_layoutQueued) {
        // requestLayout uses the same flag, so at most one queued layout is pending, whichever of
        // the two asked for it.
        m_layoutQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_layoutQueued = false;
                if (window())
                    polish();
                else
                    updatePolish();
            },
            Qt::QueuedConnection);
    }
}

void LazyColumn::layoutNow()
{
    // Runs under the same time budget as a real frame, so one call may leave rows to be made
    // later.
    updatePolish();
}

void LazyColumn::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.width() != oldGeometry.width()) {
        // Heights change with the width: rows not made guess again.
        for (qsizetype row = 0; row < m_rows.size(); ++row) {
            // Rows with a measured delegate keep their height for now: the layout gives the item
            // its new width, and the item reports the resulting height. For the rest, a height
            // measured at the old width no longer holds, so the hint is read again.
            if (!m_rows.at(row).measured || !m_items.contains(int(row))) {
                m_rows[row].measured = false;
                m_rows[row].height = rowFromModel(int(row)).height;
            }
        }
        m_topsDirty = true;
    }
    requestLayout();
}

void LazyColumn::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    // A new parent or window can mean a different Flickable, so the chain is watched afresh.
    if (change == ItemParentHasChanged || change == ItemSceneChange) {
        watchViewport();
        requestLayout();
    } else if (change == ItemVisibleHasChanged) {
        requestLayout();
    }
}

// The nearest Flickable around the column, and every item between: a move
// of any of them moves the column against what is on screen.
void LazyColumn::watchViewport()
{
    // This runs again whenever an ancestor changes its parent; without dropping the old
    // connections, items no longer above the column would go on triggering layouts.
    for (const auto& c : std::as_const(m_viewportConnections))
        disconnect(c);
    m_viewportConnections.clear();
    m_flickable = nullptr;
    for (QQuickItem* item = parentItem(); item; item = item->parentItem()) {
        m_viewportConnections << connect(item, &QQuickItem::yChanged, this, &LazyColumn::viewportMoved)
                              << connect(item, &QQuickItem::xChanged, this, &LazyColumn::viewportMoved)
                              << connect(item, &QQuickItem::parentChanged, this, [this] {
                                     watchViewport();
                                     requestLayout();
                                 });
        // The Flickable is recognised by class name and connected by signature, since its C++
        // class isn't part of Qt Quick's public headers. For that, viewportMoved has to remain a
        // declared slot.
        if (item->inherits("QQuickFlickable")) {
            m_flickable = item;
            m_viewportConnections
                << connect(item, SIGNAL(contentYChanged()), this, SLOT(viewportMoved()))
                << connect(item, &QQuickItem::heightChanged, this, &LazyColumn::viewportMoved)
                << connect(item, &QQuickItem::widthChanged, this, &LazyColumn::viewportMoved);
            break;
        }
    }
    m_viewportConnections << connect(this, &QQuickItem::yChanged, this, &LazyColumn::viewportMoved);
    // Without a Flickable the window is the viewport, so its height decides which rows show.
    if (!m_flickable && window())
        m_viewportConnections << connect(window(), &QWindow::heightChanged, this, &LazyColumn::viewportMoved);
}

void LazyColumn::viewportMoved()
{
    requestLayout();
}

// In a window the layout waits for the next frame's polish; a column that is
// in no window (made by code, off screen) lays out from the event loop.
void LazyColumn::requestLayout()
{
    // Repeated polish requests before a frame merge into one updatePolish, so callers may ask
    // freely.
    if (window()) {
        polish();
        return;
    }
    if (m_layoutQueued)
        return;
    m_layoutQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_layoutQueued = false;
            // If the column has entered a window meanwhile, itemChange has already asked for a
            // polish there.
            if (!window())
                updatePolish();
        },
        Qt::QueuedConnection);
}
