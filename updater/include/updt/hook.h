#pragma once
// Hooks: steps a release carries for the moments before (-k pre) and after (-k post) an upgrade.
// Each hook runs in a child process of its own.
#include <cstdint>

using UPDT_HOOK_ACTION = int (*)();

// Type of a hook whose failure, as a pre-hook, stops the upgrade flow; any other type is soft.
inline constexpr int32_t UPDT_HOOK_HARD = 2;

struct UPDT_HOOK {
  int32_t version;          // 0: every installed build; else builds up to this one (unsigned compare)
  UPDT_HOOK_ACTION action;  // the hook's work, its result the child's exit code; null ends a table
  int32_t type;             // UPDT_HOOK_HARD or soft
};

// The hook tables of this release, each ended by an entry whose action is null.
extern const UPDT_HOOK grgPreHook[];
extern const UPDT_HOOK grgPostHook[];

// fPre 1: the pre-hooks, anything else the post-hooks. 0, or the result of the first failing
// hard pre-hook.
int UPDTHookRun(int fPre);
// Walks one table as UPDTHookRun does for the installed build given.
int UPDTHookRunTable(const UPDT_HOOK *rgHook, int fPre, uint32_t build);
// 0 when the entry was skipped or its action succeeded, the action's non-zero result when it
// failed, -1 for a null entry.
int UPDTHookRunEntry(const UPDT_HOOK *pHook, uint32_t build);
// Runs the action in a child: the child's exit code (128 + N when a signal N ended it), or -1
// when no child could be made or waited for.
int UPDTHookExecAction(UPDT_HOOK_ACTION action);
// The no-op hook.
int UPDTHookNop();
