#pragma once
#include <QLoggingCategory>

namespace llm::detail {
// Every line the library writes goes to the "llm" category. No line ever
// holds a request header, an API key or a URL's query.
Q_DECLARE_LOGGING_CATEGORY(lcLlm)
} // namespace llm::detail
