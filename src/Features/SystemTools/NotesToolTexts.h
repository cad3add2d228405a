#pragma once

#include "Features/SystemTools/NotesStore.h"

#include <optional>

// The texts of the notes tools over a notes folder. Absent arguments take
// their defaults here; a folder that can't be read or written throws
// NotesStore::Error.
namespace NotesToolTexts {

// Up to `count` (default 10) notes, newest first: "name (modified: date)".
QString list(const NotesStore& store, std::optional<qint64> count);

// The names that contain `keyword`, without regard to case, newest first.
QString search(const NotesStore& store, const std::optional<QString>& keyword);

QString create(NotesStore& store, const std::optional<QString>& title, const std::optional<QString>& body);

QString read(const NotesStore& store, const std::optional<QString>& title);

QString append(NotesStore& store, const std::optional<QString>& title, const std::optional<QString>& text);

} // namespace NotesToolTexts
