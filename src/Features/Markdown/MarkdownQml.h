#pragma once

// Registers the Markdown views' C++ types with QML under the module
// "Kelm.Markdown" 1.0: MarkdownBlockModel, MarkdownTableCellModel,
// CodeTextSync, LazyColumn, TableGrid, VariableAwareTextModel and the
// singleton MarkdownActions. Call once before loading QML that imports it.
void registerMarkdownQmlTypes();
