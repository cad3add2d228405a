/*
 * Drains keychain work before flushing the log, so entries logged meanwhile are written.
 */
#include "App/ShutDown.h"

#include "Core/KeychainManager.h"
#include "Core/Logging/AppLogger.h"

namespace ShutDown {

void afterEventLoop()
{
    KeychainManager::shutDown();
    AppLogStore::shared().flush();
}

} // namespace ShutDown
