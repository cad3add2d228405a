/*
 * Holds the blocks of one bubble as list rows and updates them in place, so that views keep the
 * delegates of rows that did not change. setBlocks() first cuts surplus rows, then compares the
 * positions both lists share, and last appends the rest, with each change wrapped in its model
 * notification. data() computes labels, tool groups and image URLs from the stored block at each
 * request, so nothing derived has to be kept in step.
 */
#include "Features/Chat/BubbleBlockModel.h"

using ChatViewLogic::BubbleBlock;

BubbleBlockModel::BubbleBlockModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void BubbleBlockModel::setBlocks(QList<BubbleBlock> blocks)
{
    const qsizetype oldCount = m_blocks.size();
    // Taken before any trimming. With 5 rows and 3 new blocks it is 3: rows 3 and 4 are removed,
    // then positions 0 to 2 are compared.
    const int common = int(std::min(blocks.size(), m_blocks.size()));
    if (blocks.size() < m_blocks.size()) {
        beginRemoveRows({}, int(blocks.size()), int(m_blocks.size()) - 1);
        m_blocks.resize(blocks.size());
        endRemoveRows();
    }
    // A block whose kind changed is a different view: replace the row.
    for (int i = 0; i < common; ++i) {
        if (ChatViewLogic::sameBlock(m_blocks.at(i), blocks.at(i)))
            continue;
        if (m_blocks.at(i).kind != blocks.at(i).kind) {
            beginRemoveRows({}, i, i);
            m_blocks.removeAt(i);
            endRemoveRows();
            // The new row goes in at the index just freed, so the later positions still line up
            // with the new list.
            beginInsertRows({}, i, i);
            m_blocks.insert(i, blocks.at(i));
            endInsertRows();
        } else {
            m_blocks[i] = blocks.at(i);
            const auto idx = index(i);
            emit dataChanged(idx, idx);
            // Sent only for a change within the same kind; replaced and appended rows are
            // announced by the row signals alone.
            emit blockChanged(i);
        }
    }
    if (blocks.size() > m_blocks.size()) {
        beginInsertRows({}, int(m_blocks.size()), int(blocks.size()) - 1);
        for (qsizetype i = m_blocks.size(); i < blocks.size(); ++i)
            m_blocks.append(blocks.at(i));
        endInsertRows();
    }
    // Compares the sizes at start and end, so swapping a row for another kind does not report a
    // new count.
    if (oldCount != m_blocks.size())
        emit countChanged();
}

int BubbleBlockModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QString BubbleBlockModel::kindName(BubbleBlock::Kind kind)
{
    switch (kind) {
    case BubbleBlock::Kind::markdown: return QStringLiteral("markdown");
    case BubbleBlock::Kind::reasoning: return QStringLiteral("reasoning");
    case BubbleBlock::Kind::toolCalls: return QStringLiteral("toolCalls");
    case BubbleBlock::Kind::variableText: return QStringLiteral("variableText");
    case BubbleBlock::Kind::screenshot: return QStringLiteral("screenshot");
    case BubbleBlock::Kind::contextBlock: return QStringLiteral("contextBlock");
    }
    return {};
}

QVariantList BubbleBlockModel::groupsValue(const QList<ToolCallRecord>& calls)
{
    QVariantList groups;
    for (const auto& group : ChatViewLogic::groupToolCalls(calls)) {
        QVariantList results;
        for (const auto& record : group.records)
            results.append(record.result);
        // The count label starts at two calls: one record gives an empty label, three give "×3".
        groups.append(QVariantMap{
            {QStringLiteral("name"), group.name},
            {QStringLiteral("countLabel"), group.records.size() >= 2 ? QStringLiteral("×%1").arg(group.records.size()) : QString()},
            {QStringLiteral("running"), group.running()},
            {QStringLiteral("results"), results},
        });
    }
    return groups;
}

QVariant BubbleBlockModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_blocks.size())
        return {};
    const auto& block = m_blocks.at(index.row());
    switch (role) {
    case KindRole:
        return kindName(block.kind);
    case TextRole:
        return block.text;
    case LabelRole:
        return block.label;
    case LineCountLabelRole:
        // Only folded blocks show it; an answer's text may be megabytes.
        if (block.kind != BubbleBlock::Kind::reasoning && block.kind != BubbleBlock::Kind::contextBlock)
            return QString();
        return ChatViewLogic::lineCountLabel(block.text);
    case GroupsRole:
        return block.kind == BubbleBlock::Kind::toolCalls ? groupsValue(block.calls) : QVariantList();
    case ImageUrlRole:
        if (block.kind != BubbleBlock::Kind::screenshot)
            return QString();
        // Encoded anew at each read, and the text is about a third longer than the bytes.
        // ImageDataRole gives the bytes without that cost.
        return QString(QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(block.imageData.toBase64()));
    case ImageDataRole:
        return block.imageData;
    // An empty block keeps its row and is only reported as not shown, so its first text arrives as
    // a data change instead of a new row.
    case VisibleRole:
        if (block.kind == BubbleBlock::Kind::markdown || block.kind == BubbleBlock::Kind::reasoning)
            return !block.text.isEmpty();
        return true;
    }
    return {};
}

QHash<int, QByteArray> BubbleBlockModel::roleNames() const
{
    return {
        {KindRole, "kind"},
        {TextRole, "text"},
        {LabelRole, "label"},
        {LineCountLabelRole, "lineCountLabel"},
        {GroupsRole, "groups"},
        {ImageUrlRole, "imageUrl"},
        {ImageDataRole, "imageData"},
        {VisibleRole, "shown"},
    };
}
