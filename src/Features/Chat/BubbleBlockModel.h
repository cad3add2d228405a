#pragma once

#include "Features/Chat/ChatViewLogic.h"

#include <QAbstractListModel>

// The blocks of one bubble as a list model, one row per block.
//
// setBlocks() compares the new blocks with the rows position by position:
// an unchanged row is left alone, a changed one gets dataChanged, and rows
// are added or removed only at the end. While an answer streams only its
// last block grows, so each delta touches one row and the Markdown of the
// earlier blocks is not rendered again.
class BubbleBlockModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "markdown" | "reasoning" | "toolCalls" | "variableText" | "screenshot" | "contextBlock"
        TextRole,
        LabelRole,
        LineCountLabelRole,          // "(n lines)" of the text
        GroupsRole,                  // toolCalls: [{name, countLabel, running, results: [text]}]
        ImageUrlRole,                // screenshot: a data: URL of the bytes
        ImageDataRole,               // screenshot: the bytes
        VisibleRole,                 // false for empty text and reasoning
    };
    Q_ENUM(Role)

    explicit BubbleBlockModel(QObject* parent = nullptr);

    void setBlocks(QList<ChatViewLogic::BubbleBlock> blocks);
    const QList<ChatViewLogic::BubbleBlock>& blocks() const { return m_blocks; }
    int count() const { return int(m_blocks.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The tool groups of a block as QML reads them.
    static QVariantList groupsValue(const QList<ToolCallRecord>& calls);
    static QString kindName(ChatViewLogic::BubbleBlock::Kind kind);

signals:
    void countChanged();
    // A block changed in place (its row index).
    void blockChanged(int row);

private:
    QList<ChatViewLogic::BubbleBlock> m_blocks;
};
