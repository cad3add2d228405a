#pragma once

#include "Core/Persistence/ModelStore.h"

#include <QUrl>

#include <memory>

// Where the store lives and how it is opened.
namespace ModelStoreBootstrapper {

// The data folder, $XDG_DATA_HOME/kelm (a private folder under the temp
// directory when there is no data location). Computed once per process.
QUrl supportDirectoryURL();
// supportDirectoryURL() + "KelmData.sqlite".
QUrl currentStoreURL();

// Creates the data folder (mode 0700) and opens the store in it. On failure
// returns null and fills `error`, whose description names the path and the
// reason. Logs nothing: the caller logs and reports.
std::unique_ptr<ModelStore> makePersistentContainer(StoreError* error = nullptr);

// The three-line text shown when the store can't be opened:
// "Kelm could not open its local data store.", "Path: …", "Reason: …".
QString openFailureText(const StoreError& error);

} // namespace ModelStoreBootstrapper
