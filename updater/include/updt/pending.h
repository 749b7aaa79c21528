#pragma once
// Operations of other areas that the entry calls and that are not built yet; each has a
// failing stand-in in updater/pending_*.cpp until its own unit replaces it.

// Verifies a directory against its own "checksum.vexa": 0 when it matches, else -1.
int VEXABootVerifyPatch(const char *szDirectory);
