#pragma once

#include "Features/Transcripts/TranscriptsLogic.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QTimeZone>
#include <QUuid>

#include <optional>

class AppState;
class ModelStore;

// The transcripts window: every stored transcript, newest first, narrowed by
// the source picker and the search; at most one row expanded to its full
// text; copy and delete per row. The list follows the store: transcripts
// saved or deleted anywhere show here at once.
class TranscriptsViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int sourceFilter READ sourceFilterIndex WRITE setSourceFilterIndex NOTIFY sourceFilterChanged)
    Q_PROPERTY(QStringList sourceFilterLabels READ sourceFilterLabels CONSTANT)
    Q_PROPERTY(bool hasTranscripts READ hasTranscripts NOTIFY countChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString expandedId READ expandedId NOTIFY expandedIdChanged)

public:
    enum Role {
        TranscriptIdRole = Qt::UserRole + 1,
        TextRole,
        CollapsedTextRole,
        HasMoreRole,
        IsExpandedRole,
        DateTextRole,
        TimeTextRole,
        DurationTextRole,
        SourceTextRole,
    };
    Q_ENUM(Role)

    explicit TranscriptsViewModel(AppState* appState, QObject* parent = nullptr);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    TranscriptsLogic::SourceFilter sourceFilter() const { return m_filter; }
    void setSourceFilter(TranscriptsLogic::SourceFilter filter);
    int sourceFilterIndex() const { return int(m_filter); }
    void setSourceFilterIndex(int index);
    static QStringList sourceFilterLabels();
    // Whether the store holds any transcript at all (else "No Transcripts").
    bool hasTranscripts() const { return !m_all.isEmpty(); }
    int count() const { return int(m_rows.size()); }
    QString expandedId() const;
    const QList<Transcript>& rows() const { return m_rows; }

    // Expands the row, collapsing the one expanded before; on the expanded
    // row, collapses it.
    Q_INVOKABLE void toggleExpanded(const QString& transcriptId);
    // Replaces the clipboard's whole content with the transcript's text.
    Q_INVOKABLE void copy(const QString& transcriptId);
    // Deletes the transcript from the store; a failure is logged only.
    Q_INVOKABLE void deleteTranscript(const QString& transcriptId);

    // Tests set the zone dates and times are shown in; the system's by default.
    void setTimeZone(const QTimeZone& zone);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "June 3, 2026" and "9:41 AM" in the locale's forms.
    static QString dateText(const QDateTime& moment, const QTimeZone& zone);
    static QString timeText(const QDateTime& moment, const QTimeZone& zone);

signals:
    void searchTextChanged();
    void sourceFilterChanged();
    void countChanged();
    void expandedIdChanged();

private:
    void reload();
    // Applies the filter and search to the stored list; `hadAny`: whether
    // the store held transcripts before, so the placeholder can change.
    void refilter(bool hadAny);
    const Transcript* find(const QString& transcriptId) const;

    QPointer<ModelStore> m_store;
    QList<Transcript> m_all;
    QList<Transcript> m_rows;
    QString m_searchText;
    TranscriptsLogic::SourceFilter m_filter = TranscriptsLogic::SourceFilter::all;
    std::optional<QUuid> m_expanded;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
};
