/*
 * Serves the stored transcripts as a flat, read-only list. The rows are a copy taken from the
 * store by reload(), which runs once at construction and again on each transcriptsChanged, so
 * data() answers from memory.
 */
#include "Features/Transcripts/TranscriptsListModel.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"

#include <QLocale>

TranscriptsListModel::TranscriptsListModel(AppState* appState, QObject* parent)
    : QAbstractListModel(parent)
    , m_store(appState ? appState->modelContainer() : nullptr)
{
    // Without an app state or store the model stays empty.
    if (m_store)
        connect(m_store.data(), &ModelStore::transcriptsChanged, this, &TranscriptsListModel::reload);
    reload();
}

void TranscriptsListModel::reload()
{
    // Taken before the reset, so that countChanged goes out only when the number of rows differs,
    // and after endResetModel(), when the new rows can be read.
    const int before = count();
    beginResetModel();
    m_rows = m_store ? m_store->fetchTranscripts() : QList<Transcript>();
    endResetModel();
    if (count() != before)
        emit countChanged();
}

int TranscriptsListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptsListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Transcript& transcript = m_rows.at(index.row());
    switch (role) {
    case TranscriptIdRole:
        return transcript.id.toString(QUuid::WithoutBraces).toUpper();
    case TextRole:
        return transcript.text;
    case DetailRole:
        return detailLine(transcript);
    default:
        return {};
    }
}

QHash<int, QByteArray> TranscriptsListModel::roleNames() const
{
    return {{TranscriptIdRole, "transcriptId"}, {TextRole, "text"}, {DetailRole, "detail"}};
}

QString TranscriptsListModel::detailLine(const Transcript& transcript)
{
    const QString when = QLocale().toString(transcript.createdAt.toLocalTime(), QLocale::ShortFormat);
    // A source other than these two is shown as stored.
    const QString source = transcript.source == Transcript::voicePasteSource() ? QStringLiteral("voice paste")
                           : transcript.source == Transcript::commandSource()  ? QStringLiteral("command")
                                                                               : transcript.source;
    // The first arg() call fills %1 and %2 together, leaving %3 for the seconds, rounded to the
    // nearest: 3.6 gives "4 s".
    return QStringLiteral("%1 \u00B7 %2 \u00B7 %3 s").arg(when, source).arg(qRound(transcript.duration));
}
