#pragma once
// Resolves an absolute appliance path against a root that is not the process's own, following
// symlinks as the kernel would inside that root (absolute targets restart at the root, ".." never
// climbs above it). Shared by the launcher (root = the merged overlay) and the fixture (root =
// upper layer over the host's "/").
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vxt::detail {

// What a lookup of one already-resolved path (no symlinks in its parents) answers.
struct WalkEntry {
    bool exists = false;
    bool isLink = false;
    std::string linkTarget;
};

struct WalkHooks {
    std::function<WalkEntry(const std::string& resolved)> lookup;
    // Called for a missing parent directory when creating; may be empty.
    std::function<void(const std::string& resolved)> makeDir;
};

inline void SplitPath(std::string_view path, std::vector<std::string>& out)
{
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        if (j > i)
            out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
}

// Returns the resolved absolute path ("/" joined components). followLast: resolve a symlink in
// the final component too. Throws std::system_error(ELOOP) on a symlink loop.
inline std::string WalkPath(std::string_view path, bool followLast, const WalkHooks& hooks)
{
    std::vector<std::string> pending;   // components still to walk, last first
    {
        std::vector<std::string> parts;
        SplitPath(path, parts);
        pending.assign(parts.rbegin(), parts.rend());
    }
    std::vector<std::string> done;
    int links = 0;
    auto joined = [&done](const std::string& extra) {
        std::string s;
        for (const auto& c : done)
            s += "/" + c;
        if (!extra.empty())
            s += "/" + extra;
        return s.empty() ? std::string("/") : s;
    };
    while (!pending.empty()) {
        std::string comp = std::move(pending.back());
        pending.pop_back();
        if (comp == ".")
            continue;
        if (comp == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        const bool last = pending.empty();
        const std::string candidate = joined(comp);
        WalkEntry e = hooks.lookup(candidate);
        if (e.exists && e.isLink && (!last || followLast)) {
            if (++links > 40)
                throw std::system_error(ELOOP, std::generic_category(), "resolve " + std::string(path));
            if (!e.linkTarget.empty() && e.linkTarget[0] == '/')
                done.clear();
            std::vector<std::string> parts;
            SplitPath(e.linkTarget, parts);
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                pending.push_back(*it);
            continue;
        }
        if (!e.exists && !last && hooks.makeDir)
            hooks.makeDir(candidate);
        done.push_back(comp);
    }
    return joined("");
}

}  // namespace vxt::detail
