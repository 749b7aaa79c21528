#pragma once
// The updater driver: every public operation and the run-wide state.
#include "analyze.h"
#include "updt/hook.h"
#include "updt/modes.h"
#include "updt/reboot.h"
#include "updt/state.h"
#include "updt/status.h"
#include "updt/version.h"
