#pragma once

// Makes Kelm's C++ types known to QML: the shell's own ("Kelm.App" 1.0:
// AppState, SceneModel, TranscriptsViewModel) and every feature's (Markdown,
// chat views, chat history, settings panes, command bar). Call before loading
// any of Kelm's QML; later calls do nothing.
void registerQmlTypes();
