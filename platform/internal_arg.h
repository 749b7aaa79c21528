#pragma once
// The platform units' report of a failed argument test: one log line naming the condition, and
// the bad-parameter code in the last-error record.
#include <syslog.h>

#include "vlibc/error.h"

#define VEXA_ARG_FAILED(condition)                                                                        \
    do {                                                                                                  \
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE_NAME__, __LINE__, condition, 0);    \
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);                                                         \
    } while (0)
