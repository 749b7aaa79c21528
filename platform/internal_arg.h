#pragma once
// The platform units' report of a failed argument test: one log line naming the condition, and
// the bad-parameter code in the last-error record.

#include "vlibc/error.h"
#include "vlibc/log.h"

#define VEXA_ARG_FAILED(condition)                                                                        \
    do {                                                                                                  \
        ERROR_AT("Invaild Argument (%s)=[%d]\n", condition, 0);                                           \
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);                                                         \
    } while (0)
