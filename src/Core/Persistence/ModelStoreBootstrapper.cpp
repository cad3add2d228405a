/*
 * Opens the store in two steps: the data folder is made private first, and only then is the
 * database file inside it opened. Either step can fail, and both report through the same optional
 * `error`.
 */
#include "Core/Persistence/ModelStoreBootstrapper.h"

#include "Core/Paths/KelmPaths.h"

namespace ModelStoreBootstrapper {

QUrl supportDirectoryURL()
{
    QUrl url = QUrl::fromLocalFile(KelmPaths::dataDirectory() + QLatin1Char('/'));
    return url;
}

QUrl currentStoreURL()
{
    return QUrl::fromLocalFile(KelmPaths::storeFilePath());
}

std::unique_ptr<ModelStore> makePersistentContainer(StoreError* error)
{
    const QString folder = KelmPaths::dataDirectory();
    const QString reason = KelmPaths::ensurePrivateDirectory(folder);
    // An empty reason means the folder is ready; other text becomes the error's description.
    if (!reason.isEmpty()) {
        if (error)
            *error = StoreError(StoreError::Kind::folderUnavailable, reason);
        return nullptr;
    }
    return ModelStore::open(KelmPaths::storeFilePath(), error);
}

QString openFailureText(const StoreError& error)
{
    return QStringLiteral("Kelm could not open its local data store.\nPath: %1\nReason: %2")
        .arg(currentStoreURL().toLocalFile(), error.description());
}

} // namespace ModelStoreBootstrapper
