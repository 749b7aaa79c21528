#pragma once
// File operations. Key-value text files: one "key=value" entry per line, '#' or ';'
// first on a line for a comment, keys and values trimmed of blanks and one pair of
// double quotes, keys case-sensitive, the first line with a key counts.

// Flags of VLIBCFileGetKeyValue: take the last matching line that has a value.
inline constexpr unsigned VLIBC_KEY_VALUE_LAST = 0x1u;

int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuffer, int size, unsigned flags);
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat);
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected, int defaultValue);
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);
