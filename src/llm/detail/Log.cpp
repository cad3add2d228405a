/*
 * Defines the category; debug lines stay off until logging rules enable them.
 */
#include "llm/detail/Log.h"

namespace llm::detail {
Q_LOGGING_CATEGORY(lcLlm, "llm", QtInfoMsg)
} // namespace llm::detail
