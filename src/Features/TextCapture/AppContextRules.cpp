#include "Features/TextCapture/AppContextRules.h"

#include "Features/TextCapture/CaptureText.h"

#include <QUrl>

#include <algorithm>

namespace AppContextRules {

const QStringList& acceptedSchemes()
{
    static const QStringList schemes = {
        QStringLiteral("http"),  QStringLiteral("https"), QStringLiteral("file"),
        QStringLiteral("about"), QStringLiteral("chrome"), QStringLiteral("chrome-extension"),
        QStringLiteral("edge"),  QStringLiteral("brave"), QStringLiteral("arc"),
        QStringLiteral("opera"), QStringLiteral("vivaldi"),
    };
    return schemes;
}

const QStringList& addressHintWords()
{
    static const QStringList words = {QStringLiteral("address"), QStringLiteral("search"),
                                      QStringLiteral("location"), QStringLiteral("url"),
                                      QStringLiteral("omnibox")};
    return words;
}

const std::vector<int>& addressBarRoles()
{
    static const std::vector<int> roles = {
        ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT,  ATSPI_ROLE_COMBO_BOX, ATSPI_ROLE_PANEL,
        ATSPI_ROLE_GROUPING, ATSPI_ROLE_TOOL_BAR, ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW,
        ATSPI_ROLE_DOCUMENT_WEB,
    };
    return roles;
}

std::optional<QString> normalizedBrowserURLCandidate(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (trimmed.contains(QLatin1Char('\n')) || trimmed.contains(QLatin1Char('\t')))
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && acceptedSchemes().contains(url.scheme().toLower()))
        return trimmed;
    const QString lower = trimmed.toLower();
    if (lower.startsWith(QLatin1String("localhost:")) || lower.startsWith(QLatin1String("127.0.0.1:")))
        return trimmed;
    if (!trimmed.contains(QLatin1Char(' '))
        && (trimmed.contains(QLatin1Char('.')) || trimmed.contains(QLatin1Char('/'))))
        return trimmed;
    return std::nullopt;
}

int candidateScore(int role, const std::optional<QString>& title, const std::optional<QString>& description,
                   const std::optional<QString>& value)
{
    int score = 0;
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_COMBO_BOX:
        score += 100;
        break;
    case ATSPI_ROLE_TOOL_BAR:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_GROUPING:
        score += 40;
        break;
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
        score += 20;
        break;
    default:
        break;
    }
    QStringList hintParts;
    if (title)
        hintParts << title->toLower();
    if (description)
        hintParts << description->toLower();
    const QString hint = hintParts.join(QLatin1Char(' '));
    if (std::any_of(addressHintWords().begin(), addressHintWords().end(),
                    [&](const QString& w) { return hint.contains(w); }))
        score += 60;
    if (value) {
        const QString lower = value->toLower();
        if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://")))
            score += 40;
    }
    return score;
}

std::optional<QString> elementValue(const AxNode& node)
{
    if (node.role == ATSPI_ROLE_PASSWORD_TEXT)
        return std::nullopt;
    if (node.text)
        return CaptureText::withoutEmbeddedObjects(*node.text);
    return node.value;
}

std::optional<QString> immediateAddress(const AxNode& node)
{
    return normalizedBrowserURLCandidate(node.documentUrl);
}

std::optional<QString> findBrowserURL(const std::vector<AxNode>& examined)
{
    std::optional<QString> best;
    int bestScore = -1;
    for (const AxNode& node : examined) {
        if (auto hit = immediateAddress(node))
            return hit;
        const auto& roles = addressBarRoles();
        if (std::find(roles.begin(), roles.end(), node.role) == roles.end())
            continue;
        const std::optional<QString> value = elementValue(node);
        const std::optional<QString> candidate = normalizedBrowserURLCandidate(value);
        if (!candidate)
            continue;
        const std::optional<QString> title = node.name.isEmpty() ? std::nullopt : std::optional(node.name);
        const std::optional<QString> description =
            node.description.isEmpty() ? std::nullopt : std::optional(node.description);
        const int score = candidateScore(node.role, title, description, value);
        if (!best || score > bestScore) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
}

std::optional<QString> contextText(const std::optional<QString>& appName, const std::optional<QString>& windowTitle,
                                   const std::optional<QString>& url)
{
    QStringList lines;
    if (auto name = CaptureText::normalized(appName))
        lines << QStringLiteral("App: ") + *name;
    if (auto title = CaptureText::normalized(windowTitle))
        lines << QStringLiteral("Window Title: ") + *title;
    if (auto address = CaptureText::normalized(url))
        lines << QStringLiteral("URL: ") + *address;
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(QLatin1Char('\n'));
}

} // namespace AppContextRules
