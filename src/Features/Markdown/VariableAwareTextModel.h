/*
 * Declares a list model that QML fills through text, accentColor and font and reads either as rows
 * or as one richText string. Both results come from the private rebuild methods and have no
 * setter. The parser-status callbacks bracket QML's first property assignments, so that these lead
 * to a single build.
 */
#pragma once

#include "Features/Markdown/VariableSegments.h"

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QQmlParserStatus>

// The segments of VariableAwareText as a list model, plus the one rich-text
// run the view draws (plain runs and inline chips, all selectable together).
class VariableAwareTextModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY accentColorChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QString richText READ richText NOTIFY richTextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        SegmentIdRole = Qt::UserRole + 1,
        KindRole,        // "text" | "variable"
        TextRole,
        SymbolRole,
        LabelRole,
        IconUrlRole,
    };
    Q_ENUM(Role)

    explicit VariableAwareTextModel(QObject* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QColor accentColor() const { return m_style.accent; }
    void setAccentColor(const QColor& color);
    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    QString richText() const { return m_richText; }
    int count() const { return int(m_segments.size()); }
    // Refers to the live list, whose contents the next rebuild replaces; copy it to keep a state.
    const QList<VariableSegment>& segments() const { return m_segments; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void classBegin() override;
    void componentComplete() override;

signals:
    void textChanged();
    void accentColorChanged();
    void fontChanged();
    void richTextChanged();
    // Emitted only when the number of segments differs, not on each model reset.
    void countChanged();

private:
    void rebuildSegments();
    void rebuildRichText();

    QString m_text;
    QFont m_font;
    // Holds the accent colour itself, but only the pixel size of m_font.
    VariableSegments::RichTextStyle m_style;
    QList<VariableSegment> m_segments;
    QString m_richText;
    // True from the start, so an object created in C++, which gets no parser callbacks, rebuilds
    // on each change. It is false only from classBegin to componentComplete.
    bool m_complete = true;
};
