#pragma once

// The rules of the application-context text ("App: ", "Window Title: ",
// "URL: ") and of finding a browser's page address in its accessibility tree.
#include "platform/atspi/AxNode.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace AppContextRules {

// Schemes a page address may have, compared in lower case.
const QStringList& acceptedSchemes();
// Words in an element's name or description that mark an address field.
const QStringList& addressHintWords();
// Roles whose value may be taken for an address-bar entry: entries and combo
// boxes, toolbars and groups, windows and web documents.
const std::vector<int>& addressBarRoles();

// Whether a text may be taken for a page address; the accepted text is the
// trimmed input, case kept.
std::optional<QString> normalizedBrowserURLCandidate(const std::optional<QString>& text);

// Role (entry/combo 100, toolbar/group 40, window/web document 20) + 60 when
// the name or description holds a hint word + 40 for an http(s) value.
int candidateScore(int role, const std::optional<QString>& title, const std::optional<QString>& description,
                   const std::optional<QString>& value);

// The value of an address-bar element: the text of an entry, else its Value.
std::optional<QString> elementValue(const AxNode& node);

// An element whose own document address ends the search at once.
std::optional<QString> immediateAddress(const AxNode& node);

// Given the elements in the order the search examined them: the first
// immediate address, else the best-scoring candidate (the earlier on a tie).
std::optional<QString> findBrowserURL(const std::vector<AxNode>& examined);

// The context lines, each present only when its value normalises to text;
// absent when there is none.
std::optional<QString> contextText(const std::optional<QString>& appName, const std::optional<QString>& windowTitle,
                                   const std::optional<QString>& url);

} // namespace AppContextRules
