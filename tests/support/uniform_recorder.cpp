/*
 * Captures uniform uploads by swapping the device's setter table for functions that log into
 * s_uploads. The setters carry no object pointer, so the log is shared by the whole program, and
 * constructing or destroying a recorder empties it.
 */
#include "support/uniform_recorder.h"

namespace kelvo::test {

namespace {

std::vector<UniformUpload> s_uploads;

// Floats per element of a float slot.
constexpr int kWidths[kUniformSetterCount] = {0, 0, 0, 16, 4, 3, 2, 1, 0};

// The slot is a template argument because a setter is not told which table entry it was called
// through.
template <unsigned Slot>
void note(i32 location, i32 count, const void* values) {
    UniformUpload u;
    u.slot = Slot;
    u.location = location;
    u.count = count;
    if (kWidths[Slot] != 0) {
        const f32* f = static_cast<const f32*>(values);
        // The values are copied out of the caller's array; two elements in slot 3 give 2 × 16 = 32
        // floats.
        u.floats.assign(f, f + count * kWidths[Slot]);
    } else {
        const i32* i = static_cast<const i32*>(values);
        u.ints.assign(i, i + count);
    }
    s_uploads.push_back(u);
}

const UniformSetter kNotes[kUniformSetterCount] = {note<0>, note<1>, note<2>, note<3>, note<4>,
                                                   note<5>, note<6>, note<7>, note<8>};

} // namespace

UniformRecorder::UniformRecorder() {
    s_uploads.clear();
    for (u32 i = 0; i < kUniformSetterCount; ++i) {
        m_saved[i] = g_uniformSetters[i];
        g_uniformSetters[i] = kNotes[i];
    }
}

UniformRecorder::~UniformRecorder() {
    for (u32 i = 0; i < kUniformSetterCount; ++i) {
        g_uniformSetters[i] = m_saved[i];
    }
    s_uploads.clear();
}

// This refers to the live log, which later uploads extend and clear() empties; at() returns a
// copy.
const std::vector<UniformUpload>& UniformRecorder::uploads() const { return s_uploads; }

std::vector<UniformUpload> UniformRecorder::at(int location) const {
    std::vector<UniformUpload> out;
    for (const UniformUpload& u : s_uploads) {
        if (u.location == location) {
            out.push_back(u);
        }
    }
    return out;
}

void UniformRecorder::clear() { s_uploads.clear(); }

} // namespace kelvo::test
