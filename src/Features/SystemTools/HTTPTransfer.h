#pragma once

#include "Features/SystemTools/HTTPToolSupport.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

// The network side of the HTTP request tool: one call's transfer, with its
// redirects, on a thread of its own.
namespace HTTPToolSupport {

struct TransferJob {
    Hop first;
    double timeoutSeconds = 30;
    QString requestedURL; // as the call gave it, for the summary
    qint64 budget = 12000;
};

struct TransferOutcome {
    std::optional<QJsonObject> summary; // the answer, summarised
    int statusCode = 0;
    QUrl finalURL;
    std::optional<HTTPToolError> error; // or why there is none
    QString errorSummary;               // loggable: no address, header or body
};

// Sends the job's request, follows redirects (redirectedHop), reads the body
// as it arrives, decoded and capped at bodyCap, and summarises it, all on a
// thread of its own; the caller's thread only awaits the outcome. Cancelling
// the token (or dropping the task) stops the transfer.
QCoro::Task<TransferOutcome> runTransfer(TransferJob job, llm::CancelToken cancel);

} // namespace HTTPToolSupport
