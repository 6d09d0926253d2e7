// A replay table from any bytes, then playback over a sweep of the replay
// clock across the table's times and beyond: the search never leaves the
// table, the row stays inside it, and playback ends or goes on, nothing else.

#include "engine/core/stats.h"
#include "engine/render/display_device.h"
#include "engine/scene/sg_node.h"
#include "engine/scene/sg_replay.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    SGTransform* node = new SGTransform();
    SGReplay* replay = new SGReplay();
    node->addComponent(replay);
    CsvTable& table = replay->playbackTable();
    table.loadFromMemory(reinterpret_cast<const char*>(data), static_cast<u32>(size));
    replay->startPlayback();

    // The sweep covers the finite times the table holds, a little beyond.
    f32 lo = 0.0f;
    f32 hi = 1.0f;
    const u32 rows = table.rowCount(0);
    for (u32 r = 0; r < rows; ++r) {
        f32 t = table.cell(0, r).floatAt(0);
        if (std::isfinite(t)) {
            lo = t < lo ? t : lo;
            hi = t > hi ? t : hi;
        }
    }
    const f32 span = hi - lo;
    const u32 steps = 64;
    for (u32 i = 0; i <= steps && replay->state() == SGReplay::Playing; ++i) {
        f32 t = lo - 1.0f + (span + 2.0f) * static_cast<f32>(i) / static_cast<f32>(steps);
        replay->step(t, DT_MONO);
        check(replay->state() == SGReplay::Playing || replay->state() == SGReplay::Idle);
        check(replay->row() >= 1 && (rows < 3 || replay->row() <= rows - 2));
    }
    // Clocks no table expects.
    const f32 odd[] = {NAN, INFINITY, -INFINITY, -1.0e30f, 1.0e30f};
    for (f32 t : odd) {
        replay->step(t, DT_MONO);
    }
    delete node; // the node deletes its components
    return 0;
}
