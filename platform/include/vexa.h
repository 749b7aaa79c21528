#pragma once
// Platform support library: every public operation.
#include "vlibc.h"
#include "vexa/boot.h"
#include "vexa/disk.h"
#include "vexa/external.h"
#include "vexa/fs.h"
#include "vexa/mtd.h"
#include "vexa/service.h"
