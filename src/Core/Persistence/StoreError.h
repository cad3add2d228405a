#pragma once

#include "Core/Logging/LogRedaction.h"

#include <QString>

// Why the store could not be opened or could not carry out a fetch or a
// save. The description names the path or the SQLite message and is shown to
// the user.
class StoreError : public SummarizableError {
public:
    enum class Kind {
        folderUnavailable,   // the data folder could not be created
        openFailed,          // SQLite could not open the file (or it is no database)
        incompatibleSchema,  // written by another schema version
        queryFailed,         // a fetch or a save failed; the write was rolled back
    };

    StoreError() = default;
    StoreError(Kind kind, QString description, int sqliteCode = 0)
        : m_kind(kind)
        , m_description(std::move(description))
        , m_sqliteCode(sqliteCode)
    {
    }

    Kind kind() const { return m_kind; }
    QString description() const { return m_description; }
    // SQLite's extended result code, 0 when the failure was not SQLite's.
    int sqliteCode() const { return m_sqliteCode; }

    QString errorDomain() const override { return QStringLiteral("Kelm.StoreError"); }
    int errorCode() const override { return static_cast<int>(m_kind); }

private:
    Kind m_kind = Kind::queryFailed;
    QString m_description;
    int m_sqliteCode = 0;
};
