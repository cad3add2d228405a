#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Which links an answer may open. An answer is outside input, so a link is
// opened only when the user clicks it, and only for http, https (with a host)
// and mailto (with an address); everything else (file:, javascript:, data:,
// custom schemes, relative links) stays inert text.
namespace MarkdownLinks {

bool isOpenable(const QUrl& url);
bool isOpenable(const QString& link);

using Opener = std::function<bool(const QUrl&)>;

// Opens `link` through `opener` when the policy allows it; returns whether
// it was handed over. The default opener is the desktop's URL handler.
bool open(const QString& link, const Opener& opener);
bool open(const QString& link);

}
