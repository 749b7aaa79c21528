#pragma once
// ICU's entry points, loaded on first use. Case-insensitive comparison is rare, and loading
// ICU's libraries at start-up would cost every program a millisecond or more (far more on
// the appliance) whether it compares text or not.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

struct IcuCalls {
    decltype(&u_strFromUTF8) strFromUTF8;
    decltype(&u_strToUTF8) strToUTF8;
    decltype(&u_strToUpper) strToUpper;
    decltype(&ucol_open) collatorOpen;
    decltype(&ucol_strcoll) collatorCompare;
    decltype(&ucol_close) collatorClose;
};

// The table, or nullptr when the libraries cannot be loaded (logged once per process).
const IcuCalls *IcuLoad();
