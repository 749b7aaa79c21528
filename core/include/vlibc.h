#pragma once
// Core support library: every public operation.
#include "vlibc/cksum.h"
#include "vlibc/error.h"
#include "vlibc/system.h"
