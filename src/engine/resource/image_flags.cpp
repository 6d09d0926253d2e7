#include "engine/resource/image_flags.h"

#include <atomic>

namespace kelvo {

namespace {

// Written on the thread that parses the options, read by loader threads.
std::atomic<bool> s_colourMips{false};

} // namespace

void setImageColourMips(bool on) { s_colourMips.store(on, std::memory_order_relaxed); }

bool imageColourMips() { return s_colourMips.load(std::memory_order_relaxed); }

} // namespace kelvo
