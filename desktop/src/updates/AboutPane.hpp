#pragma once

// What the settings window's about page shows: the application's name and which build is running
// (marketing version and short commit), laid out by the Qt page from AboutView's measures.

#include <string>

#include "localization/Localization.hpp"
#include "Records/Json.hpp"

namespace TavikDesktop {

struct DesktopBuildInfo {
    static constexpr const char* missing = "\u2014"; // one em dash
    static constexpr std::size_t commitLength = 7;   // user-perceived characters

    std::string version = missing;
    std::string commit = missing;

    // From an information record: "CFBundleShortVersionString" and the first seven characters of
    // "TavikGitCommit"; an entry that is missing or not a text gives an em dash.
    static DesktopBuildInfo fromInformation(const TavikServices::JSON& information);
    // What a build is configured with (CMake cache entries of the same names); empty is not set.
    struct BuildSettings {
        std::string version;              // TAVIK_BUILD_VERSION
        std::string commit;               // the configured commit
        std::string configuration;        // TAVIK_BUILD_CONFIGURATION: "release" in release builds
        std::string experimentalFeatures; // TAVIK_EXPERIMENTAL_FEATURES: "true" or "false"
        std::string benchmarkBuild;       // TAVIK_BENCHMARK_BUILD: "true" or "false"
        std::string updateFeedURL;        // TAVIK_UPDATE_FEED_URL
        std::string updatePublicKey;      // TAVIK_UPDATE_PUBLIC_KEY
    };
    static TavikServices::JSON information(const BuildSettings& settings);
    // The information record compiled into this build.
    static const TavikServices::JSON& compiledInformation();
    static DesktopBuildInfo current() { return fromInformation(compiledInformation()); }

    friend bool operator==(const DesktopBuildInfo&, const DesktopBuildInfo&) = default;
};

struct AboutView {
    static constexpr int iconSize = 128;
    static constexpr int spacing = 32;
    static constexpr int textSpacing = 12;
    static constexpr int titleFontSize = 32;
    static constexpr int buildLineFontSize = 18;
    static constexpr int horizontalPadding = 12;

    DesktopBuildInfo info;

    // The application's name (the key "Tavik", shown as is when the table lacks it).
    std::string title(const DesktopLocalization& localization) const;
    // "version (commit)", selectable on the page.
    std::string buildLine() const;
};

} // namespace TavikDesktop
