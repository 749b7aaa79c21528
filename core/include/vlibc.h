#pragma once
// Core support library: every public operation.
#include "vlibc/error.h"
