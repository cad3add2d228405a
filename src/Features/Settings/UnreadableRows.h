#pragma once

#include "Core/Persistence/ModelStore.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

// The rows of a settings list whose stored kind this version does not know
// (providers, MCP servers): listed after the readable ones so that they can
// be selected and deleted, never edited. Keeps each such row's kind text.
class UnreadableRows {
public:
    bool contains(const QUuid& id) const { return m_kinds.contains(id); }
    bool isEmpty() const { return m_kinds.isEmpty(); }
    QString kindOf(const QUuid& id) const { return m_kinds.value(id); }

    // Appends to `rows` one row per unreadable record, made by
    // `makeRow(record)`. True when the set of unreadable rows changed: a row
    // that turns readable (or not) keeps its id, so the list must be reset.
    template <typename Record, typename MakeRow>
    bool take(QList<Record>& rows, const QList<UnreadableRecord>& unreadable, MakeRow makeRow)
    {
        QHash<QUuid, QString> kinds;
        for (const UnreadableRecord& record : unreadable) {
            rows.append(makeRow(record));
            kinds.insert(record.id, record.storedKind);
        }
        if (kinds == m_kinds)
            return false;
        m_kinds = kinds;
        return true;
    }

    // The rows of `rows` that are readable, in their order.
    template <typename Record>
    QList<Record> readable(const QList<Record>& rows) const
    {
        if (m_kinds.isEmpty())
            return rows;
        QList<Record> kept;
        for (const Record& row : rows) {
            if (!contains(row.id))
                kept.append(row);
        }
        return kept;
    }

    // What a row shows for its type: "Unknown type “x”".
    QString typeLabel(const QUuid& id) const
    {
        return QStringLiteral("Unknown type \u201C%1\u201D").arg(kindOf(id));
    }

    // What the detail area says of one: "This <noun>'s type, “x”, is unknown
    // to this version of Kelm. It is kept as stored and can only be deleted."
    QString detailText(const QString& noun, const QUuid& id) const
    {
        return QStringLiteral("This %1's type, \u201C%2\u201D, is unknown to this version of Kelm. "
                              "It is kept as stored and can only be deleted.")
            .arg(noun, kindOf(id));
    }

private:
    QHash<QUuid, QString> m_kinds;
};
