#pragma once

#include "Core/Persistence/StoreError.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// A prepared statement in use: binds parameters (1-based) and reads columns
// (0-based). Every value goes in as a bound parameter, never as SQL text.
// Resets the statement when it goes out of scope so the cached statement can
// be used again.
class SqlStatement {
public:
    explicit SqlStatement(sqlite3_stmt* statement);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool isValid() const { return m_statement != nullptr; }

    void bindNull(int index);
    void bind(int index, const QString& text);
    void bind(int index, const std::optional<QString>& text);
    void bind(int index, const QByteArray& bytes);
    void bind(int index, const std::optional<QByteArray>& bytes);
    void bind(int index, qint64 value);
    void bind(int index, const std::optional<qint64>& value);
    void bind(int index, double value);
    void bind(int index, const std::optional<double>& value);
    void bind(int index, bool value);
    void bind(int index, const std::optional<bool>& value);
    void bind(int index, const QUuid& id); // canonical upper-case text
    void bind(int index, const std::optional<QUuid>& id);
    void bind(int index, const QDateTime& moment); // milliseconds since the epoch

    // Returns SQLite's result: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

    bool isNull(int column) const;
    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    std::optional<QByteArray> optionalBlob(int column) const;
    qint64 integer(int column) const;
    std::optional<qint64> optionalInteger(int column) const;
    double real(int column) const;
    std::optional<double> optionalReal(int column) const;
    bool boolean(int column) const;
    std::optional<bool> optionalBoolean(int column) const;
    QUuid uuid(int column) const;
    std::optional<QUuid> optionalUuid(int column) const;
    QDateTime dateTime(int column) const;

private:
    sqlite3_stmt* m_statement;
};

// One SQLite connection, used on one thread, with a cache of prepared
// statements keyed by their SQL text.
class SqliteConnection {
public:
    ~SqliteConnection();

    // Opens (creating) the file. On failure returns null and fills `error`
    // with a text naming the path and SQLite's reason.
    static std::unique_ptr<SqliteConnection> open(const QString& path, StoreError* error);

    // Runs SQL without parameters (schema, pragmas, transaction control).
    bool exec(const char* sql, StoreError* error);
    // A cached prepared statement; check isValid() (the reason is in error).
    SqlStatement prepare(const char* sql, StoreError* error);

    // A failure as a StoreError: "<what>: <SQLite message> (code N)".
    StoreError lastError(const QString& what) const;

    sqlite3* handle() const { return m_db; }

private:
    explicit SqliteConnection(sqlite3* db);
    sqlite3* m_db;
    QHash<QByteArray, sqlite3_stmt*> m_cache;
};
