#pragma once
// A long fault sweep runs as several CTest entries: each sets VXT_SWEEP_SLICE=k/N and tries only
// the fault points whose number is k modulo N, so that the N entries together try every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sweeptest {

// {k, N} from VXT_SWEEP_SLICE; {0, 1} (every point) when it is not set.
inline std::pair<size_t, size_t> Slice()
{
    const char *text = std::getenv("VXT_SWEEP_SLICE");
    size_t k = 0, n = 1;
    if (text != nullptr && (std::sscanf(text, "%zu/%zu", &k, &n) != 2 || n == 0 || k >= n)) {
        ADD_FAILURE() << "VXT_SWEEP_SLICE=" << text << " is not k/N with k < N";
        return {0, 1};
    }
    return {k, n};
}

}  // namespace sweeptest
