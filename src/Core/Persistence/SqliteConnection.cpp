/*
 * Wraps SQLite's C API: a connection compiles an SQL text once and caches it, and SqlStatement
 * borrows the compiled statement for one use. A use goes prepare, isValid, bind, step, then column
 * reads. The connection owns the compiled statements, so it must outlive the SqlStatement objects
 * it gave out. The same SQL text must not be prepared again while an earlier SqlStatement for it
 * is alive, as both would share one cursor and one set of bindings.
 */
#include "Core/Persistence/SqliteConnection.h"

#include "Core/Models/RecordIdentity.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

SqlStatement::SqlStatement(sqlite3_stmt* statement)
    : m_statement(statement)
{
}

SqlStatement::~SqlStatement()
{
    // The pointer is null after a failed prepare. Resetting ends a read that would otherwise stay
    // open, but it keeps the bindings; clearing them makes a parameter left unbound next time NULL
    // instead of the old value.
    if (m_statement) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

void SqlStatement::bindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
}

void SqlStatement::bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `utf8` is gone when this returns. The
    // length counts bytes, not characters: "é" has length 2.
    sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void SqlStatement::bind(int index, const std::optional<QString>& text)
{
    if (text)
        bind(index, *text);
    else
        bindNull(index);
}

void SqlStatement::bind(int index, const QByteArray& bytes)
{
    // A zero-length blob, not NULL: an empty field is not an absent one.
    if (bytes.isEmpty())
        sqlite3_bind_zeroblob(m_statement, index, 0);
    else
        sqlite3_bind_blob(m_statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

void SqlStatement::bind(int index, const std::optional<QByteArray>& bytes)
{
    if (bytes)
        bind(index, *bytes);
    else
        bindNull(index);
}

void SqlStatement::bind(int index, qint64 value)
{
    sqlite3_bind_int64(m_statement, index, value);
}

void SqlStatement::bind(int index, const std::optional<qint64>& value)
{
    if (value)
        bind(index, *value);
    else
        bindNull(index);
}

void SqlStatement::bind(int index, double value)
{
    sqlite3_bind_double(m_statement, index, value);
}

void SqlStatement::bind(int index, const std::optional<double>& value)
{
    if (value)
        bind(index, *value);
    else
        bindNull(index);
}

void SqlStatement::bind(int index, bool value)
{
    sqlite3_bind_int(m_statement, index, value ? 1 : 0);
}

void SqlStatement::bind(int index, const std::optional<bool>& value)
{
    if (value)
        bind(index, *value);
    else
        bindNull(index);
}

void SqlStatement::bind(int index, const QUuid& id)
{
    bind(index, RecordIdentity::uuidText(id));
}

void SqlStatement::bind(int index, const std::optional<QUuid>& id)
{
    if (id)
        bind(index, *id);
    else
        bindNull(index);
}

void SqlStatement::bind(int index, const QDateTime& moment)
{
    // Only the instant is stored, not the time zone: one second after the epoch becomes 1000, and
    // dateTime() returns it in UTC.
    bind(index, qint64(moment.toMSecsSinceEpoch()));
}

int SqlStatement::step()
{
    return sqlite3_step(m_statement);
}

bool SqlStatement::isNull(int column) const
{
    // Ask this before reading the column as another type, because SQLite leaves the reported type
    // undefined after a conversion.
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

QString SqlStatement::text(int column) const
{
    // The text is fetched before its size: the first call may convert the value, and the byte
    // count must describe the converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    return data ? QString::fromUtf8(data, size) : QString();
}

std::optional<QString> SqlStatement::optionalText(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

std::optional<QByteArray> SqlStatement::optionalBlob(int column) const
{
    if (isNull(column))
        return std::nullopt;
    const void* data = sqlite3_column_blob(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    // SQLite gives a null pointer for a zero-length blob. NULL columns have already returned
    // above, so this case is an empty value, matching what bind() stores for empty bytes.
    if (!data || size == 0)
        return QByteArray(""); // present but empty
    return QByteArray(static_cast<const char*>(data), size);
}

// A NULL column reads as 0 here and in real(), and as false in boolean(); the optional forms keep
// the difference.
qint64 SqlStatement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::optional<qint64> SqlStatement::optionalInteger(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return integer(column);
}

double SqlStatement::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

std::optional<double> SqlStatement::optionalReal(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return real(column);
}

bool SqlStatement::boolean(int column) const
{
    return sqlite3_column_int(m_statement, column) != 0;
}

std::optional<bool> SqlStatement::optionalBoolean(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return boolean(column);
}

// A NULL column and text that is not a UUID both give the null QUuid.
QUuid SqlStatement::uuid(int column) const
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    return data ? QUuid::fromString(QLatin1String(data, size)) : QUuid();
}

std::optional<QUuid> SqlStatement::optionalUuid(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return uuid(column);
}

QDateTime SqlStatement::dateTime(int column) const
{
    return QDateTime::fromMSecsSinceEpoch(integer(column), Qt::UTC);
}

SqliteConnection::SqliteConnection(sqlite3* db)
    : m_db(db)
{
}

SqliteConnection::~SqliteConnection()
{
    // Statements go before the connection: sqlite3_close_v2 would keep the connection alive while
    // any of them remained.
    for (sqlite3_stmt* statement : std::as_const(m_cache))
        sqlite3_finalize(statement);
    sqlite3_close_v2(m_db);
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString& path, StoreError* error)
{
    sqlite3* db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    // A new store file is made private here, whatever the umask; SQLite gives
    // its WAL and shared-memory files the mode of the database file.
    if (!file.isEmpty() && !file.startsWith(':')) {
        // O_EXCL lets this succeed only when the file does not exist yet, so an existing store
        // keeps its mode. SQLite then treats the empty file as a new database.
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time.
    const int rc = sqlite3_open_v2(file.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // When there is none, the text comes from the code alone, and closing null does nothing.
    if (rc != SQLITE_OK) {
        const QString reason = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        if (error)
            *error = StoreError(StoreError::Kind::openFailed,
                                QStringLiteral("SQLite could not open %1: %2 (code %3)").arg(path, reason).arg(rc), rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    // From here step() can return extended codes, so comparing an error with a primary code such
    // as SQLITE_BUSY needs its low 8 bits.
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

bool SqliteConnection::exec(const char* sql, StoreError* error)
{
    // The text may hold several statements. SQLite stops at the first that fails, and earlier ones
    // stand unless a surrounding transaction is rolled back.
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (error)
        *error = lastError(QStringLiteral("SQLite statement failed"));
    return false;
}

SqlStatement SqliteConnection::prepare(const char* sql, StoreError* error)
{
    // The lookup key borrows the caller's text without copying it; the key inserted below is a
    // real copy because the cache may outlive that text.
    const QByteArray key = QByteArray::fromRawData(sql, qsizetype(qstrlen(sql)));
    if (sqlite3_stmt* cached = m_cache.value(key))
        return SqlStatement(cached);
    sqlite3_stmt* statement = nullptr;
    // The flag tells SQLite that the statement will be kept for long. A failure is not cached, so
    // the next call compiles again.
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        if (error)
            *error = lastError(QStringLiteral("SQLite could not prepare a statement"));
        return SqlStatement(nullptr);
    }
    m_cache.insert(QByteArray(sql), statement);
    return SqlStatement(statement);
}

// SQLite keeps only the state of the latest call, so use this right after the failure, before
// anything else runs on the connection.
StoreError SqliteConnection::lastError(const QString& what) const
{
    const int code = sqlite3_extended_errcode(m_db);
    return StoreError(StoreError::Kind::queryFailed,
                      QStringLiteral("%1: %2 (code %3)").arg(what, QString::fromUtf8(sqlite3_errmsg(m_db))).arg(code),
                      code);
}
