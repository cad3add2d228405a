#pragma once

#include "Features/Settings/UnreadableRows.h"

#include <QAbstractListModel>
#include <QList>

// A list model over stored records: records compare by id (operator==) and
// tell a change of their fields by hasSameFields().
class RecordListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Adds to `next` (the readable records) one row per unreadable record,
    // made by `makeRow`, and notes their kinds in `unreadableRows`. When a
    // row turned readable or unreadable (it keeps its id, so syncRows can't
    // tell), `rows` is emptied in a reset; true then.
    template <typename Record, typename MakeRow>
    bool takeUnreadable(QList<Record>& rows, QList<Record>& next, UnreadableRows& unreadableRows,
                        const QList<UnreadableRecord>& unreadable, MakeRow makeRow)
    {
        if (!unreadableRows.take(next, unreadable, makeRow))
            return false;
        beginResetModel();
        rows.clear();
        endResetModel();
        return true;
    }

    // Brings `rows` to `next` with row-level removals, inserts and changes,
    // so the list keeps its delegates and scroll position. The store lists
    // records in the order they were stored, so rows never change places; if
    // they ever do, the model is reset.
    template <typename Record>
    void syncRows(QList<Record>& rows, const QList<Record>& next)
    {
        for (int i = int(rows.size()) - 1; i >= 0; --i) {
            if (!next.contains(rows.at(i))) {
                beginRemoveRows(QModelIndex(), i, i);
                rows.removeAt(i);
                endRemoveRows();
            }
        }
        bool sameOrder = true;
        for (int i = 0, j = 0; i < rows.size() && sameOrder; ++i) {
            while (j < next.size() && next.at(j).id != rows.at(i).id)
                ++j;
            sameOrder = j < next.size();
            ++j;
        }
        if (!sameOrder) {
            beginResetModel();
            rows = next;
            endResetModel();
            return;
        }
        for (int i = 0; i < next.size(); ++i) {
            const Record& wanted = next.at(i);
            if (i < rows.size() && rows.at(i).id == wanted.id) {
                if (!rows.at(i).hasSameFields(wanted)) {
                    rows[i] = wanted;
                    emit dataChanged(index(i), index(i));
                }
                continue;
            }
            beginInsertRows(QModelIndex(), i, i);
            rows.insert(i, wanted);
            endInsertRows();
        }
    }
};
