#pragma once
// The add-on packages that the new release does not take, for both checks that look for them:
// the eligibility check of an upgrade, which refuses the upgrade while one is enabled, and the -p
// pre-check, which tells the user beforehand. One table, so that a package (or its spelling)
// cannot differ between the refusal and the warning.
#include <cstddef>
#include <iterator>
#include <string_view>

struct UPDTAddonPackage {
    const char *szDirectory;    // under "/var/packages"; enabled when "enabled" in it is a regular file
    const char *szDisplayName;  // shown to the user
    bool fRefusesUpgrade;       // the eligibility check refuses the upgrade while it is enabled
};

// In the order the checks name them; the pre-check names the never-supported ones (below) apart.
inline constexpr UPDTAddonPackage grgIncompatiblePackage[] = {
    {"Symform", "Symform", true},
    {"IDrive", "iDrive", true},
    {"xCloud", "xCloud", true},
    {"WonderBox", "WonderBox", true},
    {"elephantdrive", "ElephantDrive", true},
    {"XunleiYuanCheng", "Xunlei", true},
    {"Zarafa", "Zarafa", true},
    {"bittorrentsync", "BitTorrentSync", true},
    {"CloudFleet", "CloudFleet", true},
    // The pre-check has always looked for this spelling, which the upgrade does not refuse; it
    // also names the one below, which the upgrade refuses.
    {"MinumServer", "MinumServer", false},
    {"MinimServer", "MinimServer", true},
    {"LoadBalancer", "LoadBalancer", true},
    {"Asterisk", "Asterisk", true},
};

// The rows the pre-check names apart, as packages that will never be supported, in this order;
// it names every other row as incompatible.
inline constexpr std::string_view grgNeverSupportPackage[] = {"Asterisk", "LoadBalancer"};

constexpr bool UPDTNeverSupported(std::string_view directory)
{
    for (std::string_view never : grgNeverSupportPackage) {
        if (never == directory) {
            return true;
        }
    }
    return false;
}

// The index of a directory's row in the table; the table's size when it has none.
constexpr std::size_t UPDTAddonPackageIndex(std::string_view directory)
{
    std::size_t i = 0;
    while (i < std::size(grgIncompatiblePackage) && grgIncompatiblePackage[i].szDirectory != directory) {
        ++i;
    }
    return i;
}

static_assert(
    [] {
        for (std::string_view never : grgNeverSupportPackage) {
            const std::size_t i = UPDTAddonPackageIndex(never);
            if (i == std::size(grgIncompatiblePackage) || !grgIncompatiblePackage[i].fRefusesUpgrade) {
                return false;
            }
        }
        return true;
    }(),
    "every never-supported package is a row of the table that the upgrade refuses");
