#pragma once
// Process-wide last-error record {code, source file, line} and the table of codes.

// Codes recorded in the triple, and the codes the checksum-list operations return.
enum : int {
  VLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
  VLIBC_ERR_OUT_OF_MEMORY = 0x0200,
  VLIBC_ERR_FILE_MISSING = 0x0700,
  VLIBC_ERR_NOT_DIRECTORY = 0x0800,
  VLIBC_ERR_OPEN = 0x0900,
  VLIBC_ERR_SHORT_READ = 0x0A00,
  VLIBC_ERR_WRITE = 0x0B00,
  VLIBC_ERR_BAD_PARAMETER = 0x0D00,
  VLIBC_ERR_KEY_NOT_FOUND = 0x2000,
  VLIBC_ERR_SEEK = 0x2600,
  VLIBC_ERR_STAT = 0x2700,
  VLIBC_ERR_RENAME = 0x2800,
  VLIBC_ERR_PROCESS = 0x2A00,
  VLIBC_ERR_NO_DIRECTORY_ARG = 0x3100,
  VLIBC_ERR_SAMPLE_POSITION = 0x3200,
  VLIBC_ERR_CHECKSUM = 0x3800,
  VLIBC_ERR_MKDIR = 0x3C00,
  VLIBC_ERR_JSON_CONTENT = 0x4000,
  VLIBC_ERR_UNICODE = 0x8000,
  VLIBC_ERR_SYSCALL = 0x8100,
  VLIBC_ERR_FORK = 0x9700,
  VLIBC_ERR_PATH_COMPONENT = 0xA100,
  VLIBC_ERR_LIST_TOO_LONG = 0xBF00,
  VLIBC_ERR_PCLOSE = 0xE300,
};

// A flags word with this bit set is invalid for every support operation.
inline constexpr unsigned VLIBC_FLAGS_INVALID_BIT = 0x80000000u;

void VLIBCErrorSet(int code, const char *szFile, int line);
int VLIBCErrorCodeGet();
const char *VLIBCErrorFileGet();
int VLIBCErrorLineGet();

// Records a failure at the place it is detected, naming this source unit.
#define VLIBC_ERROR_SET(code) VLIBCErrorSet((code), __FILE_NAME__, __LINE__)

// The source file name for a log line: no file is named before the first
// failure, and "%s" must never be handed a null pointer.
inline const char *VLIBCErrorFileText()
{
    const char *szFile = VLIBCErrorFileGet();
    return szFile ? szFile : "";
}

// Appends the triple to a log line: "[0x%04X %s:%d]".
#define VLIBC_ERROR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERROR_ARGS VLIBCErrorCodeGet(), VLIBCErrorFileText(), VLIBCErrorLineGet()
