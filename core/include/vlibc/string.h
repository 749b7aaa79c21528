#pragma once
// Text helpers of the key-value format.

char *VLIBCStringSep(char **pszCursor, const char *szDelimiters);
int VLIBCStringTrimSpace(char *szSource, char *szDestination);
