#pragma once
// eMMC boot-partition patch.

// Verifies a directory against its own "checksum.vexa": 0 when it matches, else -1.
int VEXABootVerifyPatch(const char *szDirectory);
