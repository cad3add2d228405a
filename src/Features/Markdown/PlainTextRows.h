#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

// A plain text (a model's reasoning, a tool's result) as rows, for a list
// that makes only the rows it shows: laying out a long text in one item
// costs the whole text on every change. A row ends at the first line break
// after MarkdownParts::plainCharacters, or after plainMaxCharacters when
// none comes, or sooner inside a run without white space of
// unbrokenCharacters. A text that grows (it starts with the previous one)
// reads again only from its last row, which is the only row told to change.
class PlainTextRows : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TextRole = Qt::UserRole + 1,
    };

    explicit PlainTextRows(QObject* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    int count() const { return int(m_starts.size()); }

    // Where the rows of `text` start, given the starts of a shorter text it
    // begins with (all but the last are kept; an empty list: from the start).
    // An empty text has one empty row.
    static QList<qsizetype> rowStarts(QStringView text, QList<qsizetype> starts = {});
    // The text of the row that starts at starts[row], without the line break
    // that ends it.
    static QStringView rowText(QStringView text, const QList<qsizetype>& starts, int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void textChanged();
    void countChanged();

private:
    QString m_text;
    QList<qsizetype> m_starts{0};
};
