#pragma once

#include "Core/Models/Transcript.h"

#include <QAbstractListModel>
#include <QPointer>

class AppState;
class ModelStore;

// The stored transcripts, newest first, for the transcripts window. Read
// again whenever the store's transcripts change.
class TranscriptsListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { TranscriptIdRole = Qt::UserRole + 1, TextRole, DetailRole };
    Q_ENUM(Role)

    explicit TranscriptsListModel(AppState* appState, QObject* parent = nullptr);

    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "12 May 2025 14:03 · voice paste · 4 s"
    static QString detailLine(const Transcript& transcript);

signals:
    void countChanged();

private:
    void reload();

    QPointer<ModelStore> m_store;
    QList<Transcript> m_rows;
};
