#pragma once
// Core support library: every public operation.
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/string.h"
#include "vlibc/unicode.h"
