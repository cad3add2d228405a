#pragma once

// Registers the settings panes' C++ types with QML under the module
// "Kelm.Settings" 1.0: the view models of the General, Models, MCP, Commands, Tools
// and About panes, and UpdaterController, AppState and the commands pane's
// sheet models as types QML can hold but not create. Call once before
// loading the panes (qrc:/Features/Settings/General/GeneralSettingsView.qml,
// qrc:/Features/Settings/Models/ProvidersSettingsView.qml,
// qrc:/Features/Settings/MCP/MCPSettingsView.qml,
// qrc:/Features/Settings/Commands/CommandsSettingsView.qml,
// qrc:/Features/Settings/Tools/SystemToolsSettingsView.qml,
// qrc:/Features/Settings/About/AboutView.qml).
void registerSettingsQmlTypes();
