#pragma once
// The system-log line of every layer, one macro per prefix form, so a call says only what it logs:
//
//   ERROR_AT("open [%s] failed (%m)", szPath)      "file.cpp:42 open [...] failed (...)"
//   DEBUG_AT("...")                                the same at debug priority
//   ERROR_AT_OP("Try to Update [%s]", szDevice)    "file.cpp:42(Operation) Try to Update [...]"
//   ERROR_OP_LINE("parameter error ")              "Operation(42): parameter error "
//   ERROR_OP("Finish updating [%s]", szPart)       "Operation: Finish updating [...]"
//
// The format must be a string literal (or literals and literal macros): it is joined to the
// prefix at compile time, so the compiler still checks it against the arguments.
//
// "file" is the unit's file name and "Operation" the enclosing function. A unit whose lines must
// show another name (readers of the logs go by the names they have always seen) defines
// UNIT_LOG_NAME and UNIT_LOG_OP as string literals before its first #include: helpers of one
// operation then log under that operation's name. Defining either after this header is included
// is a redefinition, which the build refuses.
#include <syslog.h>

#ifndef UNIT_LOG_NAME
#define UNIT_LOG_NAME __FILE_NAME__
#endif
#ifndef UNIT_LOG_OP
#define UNIT_LOG_OP __func__
#endif

#define ERROR_AT(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, UNIT_LOG_NAME, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define DEBUG_AT(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, UNIT_LOG_NAME, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ERROR_AT_OP(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, UNIT_LOG_NAME, __LINE__, UNIT_LOG_OP __VA_OPT__(, ) __VA_ARGS__)
#define ERROR_OP_LINE(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, UNIT_LOG_OP, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ERROR_OP(fmt, ...) syslog(LOG_ERR, "%s: " fmt, UNIT_LOG_OP __VA_OPT__(, ) __VA_ARGS__)
