/*
 * Sends each log message two ways: to a Qt logging category, subject to that category's enabled
 * levels, and to the daily file through AppLogStore, whatever those levels are. Loggers with the
 * same category name share one Qt category, found in a table guarded by a mutex.
 */
#include "Core/Logging/FeatureLogger.h"

#include "Core/Logging/AppLogger.h"
#include "Core/Paths/KelmPaths.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutex>

namespace {

// One QLoggingCategory per category name for the life of the process; debug
// is off unless the user enables it with QT_LOGGING_RULES.
const QLoggingCategory* qtCategoryFor(const QString& category)
{
    static QMutex mutex;
    static QHash<QString, std::pair<QByteArray*, QLoggingCategory*>> categories;
    QMutexLocker lock(&mutex);
    auto it = categories.find(category);
    if (it != categories.end())
        return it->second;
    // Neither object is ever freed: QLoggingCategory keeps the name pointer without copying the
    // text, and loggers hold the category pointer for as long as they live.
    auto* name = new QByteArray(QByteArray(KelmPaths::bundleIdentifier) + '.' + category.toUtf8());
    auto* qtCategory = new QLoggingCategory(name->constData(), QtInfoMsg);
    categories.insert(category, {name, qtCategory});
    return qtCategory;
}

} // namespace

const char* fileLabel(AppLogLevel level)
{
    switch (level) {
    case AppLogLevel::debug: return "DEBUG";
    case AppLogLevel::info: return "INFO";
    case AppLogLevel::notice: return "NOTICE";
    case AppLogLevel::warning: return "WARN";
    case AppLogLevel::error: return "ERROR";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "INFO";
}

// m_category is declared before m_qtCategory and so is initialised first; the lookup reads it
// after the parameter has been moved from.
FeatureLogger::FeatureLogger(QString category)
    : m_category(std::move(category))
    , m_qtCategory(qtCategoryFor(m_category))
{
}

void FeatureLogger::log(AppLogLevel level, const QString& message, std::source_location where) const
{
    const auto* category = static_cast<const QLoggingCategory*>(m_qtCategory);
    QMessageLogger logger(where.file_name(), int(where.line()), nullptr, category->categoryName());
    // Five levels fold into three Qt message types. The text is passed as an argument to "%ls", so
    // percent signs in it are not read as format codes.
    switch (level) {
    case AppLogLevel::debug:
        if (category->isDebugEnabled())
            logger.debug(*category, "%ls", qUtf16Printable(message));
        break;
    case AppLogLevel::info:
    case AppLogLevel::notice:
        if (category->isInfoEnabled())
            logger.info(*category, "%ls", qUtf16Printable(message));
        break;
    case AppLogLevel::warning:
    case AppLogLevel::error:
        if (category->isCriticalEnabled())
            logger.critical(*category, "%ls", qUtf16Printable(message));
        break;
    }
    AppLogStore::shared().write(level, m_category, message, QString::fromUtf8(where.file_name()),
                                int(where.line()));
}
