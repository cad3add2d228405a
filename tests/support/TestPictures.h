#pragma once

#include <QString>

// Where tests write the pictures they take of Kelm's windows: the folder in
// $KELM_SCREENSHOT_DIR when set (scripts/screenshots sets it to
// docs/screenshots), else "screenshots" in the build folder. Never the
// source tree, so a test run leaves `git status` clean.
namespace TestPictures {

// The folder, created when missing.
QString folder();

// `name` (e.g. "settings-general.png") inside folder().
QString path(const QString& name);

// Whether the desktop handed Qt a dark palette (a run with
// KELM_TEST_QT6CT_SCHEME set, see TestMain.cpp).
bool desktopIsDark();

// The picture's file name for the palette of this run: `base` + ".png"
// under a light desktop, `base` + "-dark.png" under a dark one.
QString themedName(const QString& base);

} // namespace TestPictures
