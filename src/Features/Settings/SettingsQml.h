#pragma once

// Registers the settings panes' C++ types with QML under the module
// "Kelm.Settings" 1.0: ProvidersViewModel, ProviderDetailViewModel,
// AddProviderViewModel, AboutViewModel, and UpdaterController and AppState
// as types QML can hold but not create. Call once before loading the panes
// (qrc:/Features/Settings/Models/ProvidersSettingsView.qml,
// qrc:/Features/Settings/About/AboutView.qml).
void registerSettingsQmlTypes();
