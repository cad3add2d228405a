/*
 * Backs the transcripts window with two lists: m_all, everything the store holds, and m_rows, the
 * part that passes the source filter and the search. A store change goes through reload(), which
 * refreshes m_all and then calls refilter(); a new filter or search text needs refilter() alone.
 * Expansion is kept as a transcript id rather than a row number, so it survives both. Actions look
 * their transcript up by id in m_all.
 */
#include "Features/Transcripts/TranscriptsViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/QueuedWrites.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QRegularExpression>

static const FeatureLogger transcriptsLog(QStringLiteral("Transcripts"));

namespace {

QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

TranscriptsViewModel::TranscriptsViewModel(AppState* appState, QObject* parent)
    : QAbstractListModel(parent)
    , m_store(appState ? appState->modelContainer() : nullptr)
{
    if (m_store)
        connect(m_store.data(), &ModelStore::transcriptsChanged, this, &TranscriptsViewModel::reload);
    reload();
}

void TranscriptsViewModel::reload()
{
    // Must be read before m_all is replaced, or refilter() could not tell that the store became
    // empty or got its first transcript.
    const bool hadAny = hasTranscripts();
    m_all = m_store ? m_store->fetchTranscripts() : QList<Transcript>();
    refilter(hadAny);
}

void TranscriptsViewModel::refilter(bool hadAny)
{
    const int before = count();
    beginResetModel();
    m_rows = TranscriptsLogic::filterTranscripts(m_all, m_filter, m_searchText);
    endResetModel();
    // The row count alone is not enough: when the last stored transcript goes while the filter
    // hides it, the count stays 0 but hasTranscripts() changes.
    if (count() != before || hadAny != hasTranscripts())
        emit countChanged();
}

void TranscriptsViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit searchTextChanged();
    // m_all is untouched here, so only a different row count can emit countChanged. The rows are
    // still the old ones while searchTextChanged is being handled.
    refilter(hasTranscripts());
}

void TranscriptsViewModel::setSourceFilter(TranscriptsLogic::SourceFilter filter)
{
    if (filter == m_filter)
        return;
    m_filter = filter;
    emit sourceFilterChanged();
    refilter(hasTranscripts());
}

void TranscriptsViewModel::setSourceFilterIndex(int index)
{
    // The upper bound relies on `command` being the last enumerator; one added after it would be
    // refused until this test is changed.
    if (index < 0 || index > int(TranscriptsLogic::SourceFilter::command))
        return;
    setSourceFilter(TranscriptsLogic::SourceFilter(index));
}

QStringList TranscriptsViewModel::sourceFilterLabels()
{
    using TranscriptsLogic::SourceFilter;
    // A label's position is the index that setSourceFilterIndex() casts to the enum, so this order
    // must follow the enumerators.
    return {TranscriptsLogic::sourceFilterLabel(SourceFilter::all),
            TranscriptsLogic::sourceFilterLabel(SourceFilter::voicePaste),
            TranscriptsLogic::sourceFilterLabel(SourceFilter::command)};
}

QString TranscriptsViewModel::expandedId() const
{
    return m_expanded ? idText(*m_expanded) : QString();
}

const Transcript* TranscriptsViewModel::find(const QString& transcriptId) const
{
    // Text that is not a UUID parses to the null id and finds nothing. Letter case does not
    // matter, so the upper-case ids handed out by idText() parse back.
    const QUuid id(transcriptId);
    if (id.isNull())
        return nullptr;
    // Searches m_all, so a transcript hidden by the filter is found too. The pointer leads into
    // m_all and must not be kept across a reload().
    for (const Transcript& transcript : m_all)
        if (transcript.id == id)
            return &transcript;
    return nullptr;
}

void TranscriptsViewModel::toggleExpanded(const QString& transcriptId)
{
    const Transcript* transcript = find(transcriptId);
    if (!transcript)
        return;
    // At most one transcript is expanded. Opening B while A is open changes two rows, so the old
    // id is kept to notify both; closing A leaves m_expanded empty and only A's row matches.
    const std::optional<QUuid> before = m_expanded;
    if (m_expanded == transcript->id)
        m_expanded.reset();
    else
        m_expanded = transcript->id;
    for (int row = 0; row < m_rows.size(); ++row) {
        const QUuid& id = m_rows.at(row).id;
        if (id == before || id == m_expanded)
            emit dataChanged(index(row), index(row), {IsExpandedRole});
    }
    emit expandedIdChanged();
}

void TranscriptsViewModel::copy(const QString& transcriptId)
{
    const Transcript* transcript = find(transcriptId);
    if (!transcript)
        return;
    // Fresh data with the plain text only: whatever formats were on the
    // clipboard before are gone.
    auto* data = new QMimeData;
    data->setText(transcript->text);
    // The clipboard takes ownership of `data`, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void TranscriptsViewModel::deleteTranscript(const QString& transcriptId)
{
    const Transcript* transcript = find(transcriptId);
    if (!transcript || !m_store)
        return;
    // The lists are not edited here; they follow when the store emits transcriptsChanged and
    // reload() runs.
    QueuedWrites::deleteTranscript(*m_store, transcript->id);
}

void TranscriptsViewModel::setTimeZone(const QTimeZone& zone)
{
    m_zone = zone;
    // Only the date and time texts depend on the zone, so the rows stay and just these roles are
    // refreshed. An empty list has no valid index to report.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {DateTextRole, TimeTextRole});
}

QString TranscriptsViewModel::dateText(const QDateTime& moment, const QTimeZone& zone)
{
    // The locale's long date without the weekday: "June 3, 2026".
    QString format = QLocale().dateFormat(QLocale::LongFormat);
    // Removes the weekday name with its comma or full stop and the spaces after it: "dddd, MMMM d,
    // yyyy" becomes "MMMM d, yyyy". The single "d", the day of the month, does not match.
    format.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
    // Converted to the zone before the date is taken, as the day can differ: 23:30 UTC is already
    // the next day at UTC+2. The trim covers formats that end with the weekday.
    return QLocale().toString(moment.toTimeZone(zone).date(), format.trimmed());
}

QString TranscriptsViewModel::timeText(const QDateTime& moment, const QTimeZone& zone)
{
    return QLocale().toString(moment.toTimeZone(zone).time(), QLocale::ShortFormat);
}

int TranscriptsViewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptsViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Transcript& transcript = m_rows.at(index.row());
    switch (role) {
    case TranscriptIdRole:
        return idText(transcript.id);
    case TextRole:
        return transcript.text;
    case CollapsedTextRole:
        return TranscriptsLogic::collapsedText(transcript.text);
    case HasMoreRole:
        return TranscriptsLogic::hasMore(transcript.text);
    case IsExpandedRole:
        // An empty m_expanded equals no id, so every row is then collapsed.
        return m_expanded == transcript.id;
    case DateTextRole:
        return dateText(transcript.createdAt, m_zone);
    case TimeTextRole:
        return timeText(transcript.createdAt, m_zone);
    case DurationTextRole:
        return TranscriptsLogic::formatDuration(transcript.duration);
    case SourceTextRole:
        return TranscriptsLogic::sourceLabel(transcript.source);
    default:
        return {};
    }
}

QHash<int, QByteArray> TranscriptsViewModel::roleNames() const
{
    return {{TranscriptIdRole, "transcriptId"}, {TextRole, "text"},
            {CollapsedTextRole, "collapsedText"}, {HasMoreRole, "hasMore"},
            {IsExpandedRole, "isExpanded"}, {DateTextRole, "dateText"},
            {TimeTextRole, "timeText"}, {DurationTextRole, "durationText"},
            {SourceTextRole, "sourceText"}};
}
