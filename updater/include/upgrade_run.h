#pragma once
// The upgrade run: what the updater does when no other mode is asked for. UPDTUpgradeRun itself
// is declared with the other modes (updt/modes.h).
#include "updt.h"

// Removes "nvo-upgrade" from the custom list of every add-on package service. Failures are
// logged only.
void UPDTResetCustomList();
