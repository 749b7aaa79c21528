#pragma once
// Core support library: every public operation.
#include "vlibc/cksum.h"
#include "vlibc/conf.h"
#include "vlibc/credentials.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/lock.h"
#include "vlibc/proc.h"
#include "vlibc/string.h"
#include "vlibc/system.h"
#include "vlibc/unicode.h"
