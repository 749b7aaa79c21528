#pragma once
// The update-file list: the names of a patch directory's own regular files.

// Names of the regular files of szDirectory (directory order), except the large
// archives, the checksum list and the second flash variant's boot image, into the
// 64-byte rows of rgszPathInfo (size in bytes). 0 with *pCount names; -1 for a
// NULL argument or a size of 0 or less; -5 when the directory cannot be opened;
// -7 when the names do not fit (more names than rows, or a name of 64 characters
// or more), *pCount then holding the rows filled.
int VLIBCSystemPatchFileGet(const char *szDirectory, char rgszPathInfo[][64], int size, int *pCount);
