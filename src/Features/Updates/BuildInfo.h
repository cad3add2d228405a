#pragma once

#include <QString>
#include <QUrl>

// What a build was made with (the CMake cache variables KELM_UPDATE_FEED_URL,
// KELM_WEBSITE_HOST and KELM_BUILD_NUMBER, and the project version).
namespace BuildInfo {

// The release version, "0.1.0".
QString version();
// The build number shown after the version; empty when the build has none.
QString buildNumber();
// Where the updater reads the latest version from; empty: this build has no
// updater.
QString updateFeedURL();
// The host of the maker's web pages (privacy policy, terms); empty: no links.
QString websiteHost();

} // namespace BuildInfo
