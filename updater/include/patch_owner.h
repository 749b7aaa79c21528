#pragma once
// The patch directory as something only root can have put in place.

// Checks, before anything is taken from the patch directory (gszPatchDir, the current directory),
// that nobody but root can have written what the run will take from it: the directory and each
// file the run installs, checks or runs that is present (the images of both patch tables, the
// files a recover patch saves, the lists, "VERSION", the archives, the boot-loader script and the
// tree of packages) is owned by root and not writable by group or others, and no directory above
// them lets anyone else replace them. 0, or -1 with the refusal logged (path and owner).
int UPDTCheckPatchOwner();
