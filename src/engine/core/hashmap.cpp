#include "engine/core/hashmap.h"

namespace kelvo {

static bool isPrime(u32 n) {
    // n is odd and above 2 here.
    for (u32 d = 3; d <= n / d; d += 2) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

u32 hashBucketCountFor(u32 n) {
    if (n <= 2) {
        return n;
    }
    // The largest u32 prime is 4294967291; nothing above it can be reached
    // without wrapping, so such requests stop there.
    if (n > 4294967291u) {
        return 4294967291u;
    }
    u32 candidate = (n % 2 == 0) ? n + 1 : n;
    while (!isPrime(candidate)) {
        candidate += 2;
    }
    return candidate;
}

} // namespace kelvo
