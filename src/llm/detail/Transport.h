#pragma once
// One model call over HTTP: POST, stream the body through a decoder, retry
// what may be retried. Internal to the library.
#include "llm/CancelToken.h"
#include "llm/detail/Dialect.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <chrono>

class QNetworkAccessManager;

namespace llm::detail {

bool isRetryableStatus(int status);

// The wait a Retry-After header asks for (delay-seconds or an HTTP date; a
// date already past asks for none); absent when there is no usable header.
std::optional<std::chrono::milliseconds> serverRetryAfter(const QByteArray& retryAfter, const QDateTime& nowUtc);

// The wait before retry number retryNumber (1 for the first retry): the
// server's Retry-After (delay-seconds or HTTP date) when it gives a usable
// one, else exponential backoff; never more than policy.maxDelay.
std::chrono::milliseconds retryDelay(int retryNumber, const QByteArray& retryAfter, const RetryPolicy& policy,
                                     const QDateTime& nowUtc);

struct StepOutcome
{
    enum class Status { Ok, Failed, Cancelled };
    Status status = Status::Failed;
    std::optional<Error> error;
    StepResult result;
};

QCoro::Task<StepOutcome> performStep(QNetworkAccessManager* nam, LanguageModelPtr model, HttpRequest request,
                                     CancelToken cancel, PartSink sink);

} // namespace llm::detail
