#pragma once

// Registers the command bar's and the background widget's C++ types for QML;
// called once by the application's QML registration.
void registerCommandBarQmlTypes();
