#pragma once

#include "Core/Chat/ChatPartStream.h"

// The chat sessions' backend in Kelm: each turn is run by a new
// CommandExecutor over the request's store and tool registries, and titles
// are generated with the provider the request names (else the active one).
ChatBackend commandExecutorChatBackend();
