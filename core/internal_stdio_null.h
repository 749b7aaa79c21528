#pragma once

// In a new child: "/dev/null" on descriptors 0, 1 and 2; when it cannot be
// opened the streams stay as they are.
void VLIBCStdioToNull();
