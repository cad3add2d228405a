#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>

#include <chrono>

// A column of one delegate per model row, like a Column with a Repeater, that
// makes only the delegates of rows on screen (or near it): the rows of a
// long answer are laid out when they come into view, wherever the column
// sits (in a bubble, in a list of messages), as many per frame as a few
// milliseconds allow. What is on screen is the
// column's part inside the nearest Flickable around it (the window when there
// is none).
//
// A row that was never made takes the height the model guesses for it
// (`heightHintRole`); once made, it keeps the height its delegate had. The
// column is as tall as all rows together. A delegate gets every model role
// it has a property for (required properties included), and `index`.
//
//   LazyColumn {
//       model: someModel; delegate: SomeRow {}
//       spacing: 6; joinRole: "part"        // rows whose "part" is not 0 get no spacing before them
//       heightHintRole: "heightHint"
//   }
class LazyColumn : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QAbstractItemModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QQmlComponent* delegate READ delegate WRITE setDelegate NOTIFY delegateChanged)
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
    Q_PROPERTY(QString joinRole READ joinRole WRITE setJoinRole NOTIFY joinRoleChanged)
    Q_PROPERTY(QString heightHintRole READ heightHintRole WRITE setHeightHintRole NOTIFY heightHintRoleChanged)
    // Delegates of rows that leave the screen are kept (a few) and given to
    // rows coming into it whose role of this name has the same value, instead
    // of making new ones. Empty: none are kept.
    Q_PROPERTY(QString reuseRole READ reuseRole WRITE setReuseRole NOTIFY reuseRoleChanged)
    // How far beyond the visible part rows are still made, in pixels.
    Q_PROPERTY(qreal cacheBuffer READ cacheBuffer WRITE setCacheBuffer NOTIFY cacheBufferChanged)
    // How many delegates exist now.
    Q_PROPERTY(int madeCount READ madeCount NOTIFY madeCountChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit LazyColumn(QQuickItem* parent = nullptr);
    ~LazyColumn() override;

    QAbstractItemModel* model() const { return m_model; }
    void setModel(QAbstractItemModel* model);
    QQmlComponent* delegate() const { return m_delegate; }
    void setDelegate(QQmlComponent* delegate);
    qreal spacing() const { return m_spacing; }
    void setSpacing(qreal spacing);
    QString joinRole() const { return m_joinRoleName; }
    void setJoinRole(const QString& role);
    QString heightHintRole() const { return m_hintRoleName; }
    void setHeightHintRole(const QString& role);
    QString reuseRole() const { return m_reuseRoleName; }
    void setReuseRole(const QString& role);
    qreal cacheBuffer() const { return m_cacheBuffer; }
    void setCacheBuffer(qreal buffer);
    int madeCount() const { return int(m_items.size()); }
    int count() const { return int(m_rows.size()); }

    // The delegate of a row, when it is made.
    Q_INVOKABLE QQuickItem* itemAt(int row) const;
    // Where a row starts (its top, in the column's coordinates).
    Q_INVOKABLE qreal rowTop(int row);
    // Lays out now what a frame would (for tests).
    Q_INVOKABLE void layoutNow();

    // How long one frame may spend making rows, every column's together
    // (the frame's first row is always made); tests set their own.
    static void setFrameBudgetForTesting(std::chrono::nanoseconds budget);

signals:
    void modelChanged();
    void delegateChanged();
    void spacingChanged();
    void joinRoleChanged();
    void heightHintRoleChanged();
    void reuseRoleChanged();
    void cacheBufferChanged();
    void madeCountChanged();
    void countChanged();

private slots:
    void viewportMoved();

protected:
    void updatePolish() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;

private:
    struct Row {
        qreal height = 0;
        bool measured = false;
        bool joined = false;
    };

    void resetRows();
    void rowsInserted(const QModelIndex& parent, int first, int last);
    void rowsRemoved(const QModelIndex& parent, int first, int last);
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);
    void resolveRoles();
    Row rowFromModel(int row) const;
    void makeItem(int row);
    void dropItem(int row);
    void clearPool();
    QString reuseKeyOf(int row) const;
    void setItemProperties(QQuickItem* item, int row, const QList<int>& roles);
    void itemHeightChanged(QQuickItem* item);
    void watchViewport();
    void requestLayout();
    QRectF visibleRect() const;
    void ensureTops();
    int rowAt(qreal y);
    void shiftItems(int from, int by);

    QPointer<QAbstractItemModel> m_model;
    QList<QMetaObject::Connection> m_modelConnections;
    QPointer<QQmlComponent> m_delegate;
    qreal m_spacing = 0;
    QString m_joinRoleName;
    QString m_hintRoleName;
    QString m_reuseRoleName;
    int m_joinRole = -1;
    int m_hintRole = -1;
    int m_reuseRole = -1;
    QHash<QString, QList<QQuickItem*>> m_pool;   // by the reuse role's value
    QHash<QQuickItem*, QString> m_reuseKey;
    QHash<int, QByteArray> m_roleNames;
    qreal m_cacheBuffer = 400;

    QList<Row> m_rows;
    QList<qreal> m_tops;           // top of each row; one more entry: the total height
    bool m_topsDirty = true;
    QHash<int, QQuickItem*> m_items;            // by row
    QHash<QQuickItem*, int> m_rowOfItem;

    QPointer<QQuickItem> m_flickable;
    QList<QMetaObject::Connection> m_viewportConnections;
    QRectF m_lastVisible;
    bool m_complete = false;
    bool m_layoutQueued = false;
};
