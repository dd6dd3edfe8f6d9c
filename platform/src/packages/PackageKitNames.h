#pragma once

// PackageKit's enumerations as its D-Bus interface carries them: each table lists PackageKit's
// names in the order of its values (a name's index is its value), and a bitfield holds 1 << each
// value. PackageKitNamesTest checks every entry against PackageKit's own library.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavik::platform::packagekit {

inline constexpr std::string_view filters[] = {
    "unknown", "none", "installed", "~installed", "devel", "~devel", "gui", "~gui", "free", "~free", "visible",
    "~visible", "supported", "~supported", "basename", "~basename", "newest", "~newest", "arch", "~arch", "source",
    "~source", "collections", "~collections", "application", "~application", "downloaded", "~downloaded"
};
inline constexpr std::string_view transactionFlags[] = {
    "none", "only-trusted", "simulate", "only-download", "allow-reinstall", "just-reinstall", "allow-downgrade"
};
inline constexpr std::string_view infos[] = {
    "unknown", "installed", "available", "low", "enhancement", "normal", "bugfix", "important", "security", "blocked",
    "downloading", "updating", "installing", "removing", "cleanup", "obsoleting", "collection-installed",
    "collection-available", "finished", "reinstalling", "downgrading", "preparing", "decompressing", "untrusted",
    "trusted", "unavailable", "critical"
};
inline constexpr std::string_view exits[] = {
    "unknown", "success", "failed", "cancelled", "key-required", "eula-required", "killed", "media-change-required",
    "need-untrusted", "cancelled-priority", "skip-transaction", "repair-required"
};
inline constexpr std::string_view errors[] = {
    "unknown", "out-of-memory", "no-network", "not-supported", "internal-error", "gpg-failure", "package-id-invalid",
    "package-not-installed", "package-not-found", "package-already-installed", "package-download-failed",
    "group-not-found", "group-list-invalid", "dep-resolution-failed", "filter-invalid", "create-thread-failed",
    "transaction-error", "transaction-cancelled", "no-cache", "repo-not-found", "cannot-remove-system-package",
    "process-kill", "failed-initialization", "failed-finalise", "failed-config-parsing", "cannot-cancel",
    "cannot-get-lock", "no-packages-to-update", "cannot-write-repo-config", "local-install-failed", "bad-gpg-signature",
    "missing-gpg-signature", "cannot-install-source-package", "repo-configuration-error", "no-license-agreement",
    "file-conflicts", "package-conflicts", "repo-not-available", "invalid-package-file", "package-install-blocked",
    "package-corrupt", "all-packages-already-installed", "file-not-found", "no-more-mirrors-to-try",
    "no-distro-upgrade-data", "incompatible-architecture", "no-space-on-device", "media-change-required",
    "not-authorized", "update-not-found", "cannot-install-repo-unsigned", "cannot-update-repo-unsigned",
    "cannot-get-filelist", "cannot-get-requires", "cannot-disable-repository", "restricted-download",
    "package-failed-to-configure", "package-failed-to-build", "package-failed-to-install", "package-failed-to-remove",
    "failed-due-to-running-process", "package-database-changed", "provide-type-not-supported", "install-root-invalid",
    "cannot-fetch-sources", "cancelled-priority", "unfinished-transaction", "lock-required", "repo-already-set"
};

// The value of `name` in `names`, so that code names a value as PackageKit does
// (`valueOf(filters, "newest")`); a name that is not there does not compile.
consteval std::uint32_t valueOf(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::uint32_t>(i);
    throw "not one of PackageKit's names";
}

constexpr std::uint64_t bit(std::uint32_t value) { return std::uint64_t{1} << value; }

// The name of `value`, or its number where the table has none.
inline std::string nameOf(std::span<const std::string_view> names, std::uint64_t value) {
    return value < names.size() ? std::string(names[value]) : std::to_string(value);
}

// A bitfield as PackageKit spells it, its values' names in ascending order: "~installed;newest";
// no bit set: "none".
inline std::string bitfieldNames(std::span<const std::string_view> names, std::uint64_t bits) {
    std::string out;
    for (std::uint32_t value = 0; value < 64; ++value)
        if (bits & bit(value)) out += (out.empty() ? "" : ";") + nameOf(names, value);
    return out.empty() ? "none" : out;
}

} // namespace tavik::platform::packagekit
