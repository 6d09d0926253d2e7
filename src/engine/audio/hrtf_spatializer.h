#pragma once
// Renders one virtual speaker for headphones: the record of the HRTF table
// nearest to the speaker's direction gives a delay and two cascades of six
// biquads (outputs A and B) with their gains. Every record field comes from
// story content, so the delay is clamped into the lines and the keys are
// ordered even when they are not numbers.

#include "engine/core/types.h"

#include <vector>

namespace kelvo {

// One record is 65 f32: keys a (azimuth), b (elevation), delay ms, gain A,
// six sections (b0, b1, b2, a1, a2) of A, gain B, six sections of B.
constexpr u32 kHrtfRecordFloats = 65;
constexpr u32 kHrtfSections = 6;

// Adds a float output value (full scale 1) into a 16-bit bus sample: NaN is
// silence, anything beyond full scale saturates (converting those is
// undefined), and the sum saturates at +-32767.
inline i16 addToBus(i16 bus, f32 value) {
    f32 v = value * 32767.0f;
    if (!(v == v)) {
        return bus;
    }
    v = v > 32767.0f ? 32767.0f : (v < -32767.0f ? -32767.0f : v);
    i32 sum = static_cast<i32>(bus) + static_cast<i32>(v);
    return static_cast<i16>(sum > 32767 ? 32767 : (sum < -32767 ? -32767 : sum));
}

class HrtfSpatializer {
public:
    // Gains, coefficients and histories 0; delay lines for 0.01 s.
    explicit HrtfSpatializer(f32 sampleRate);
    virtual ~HrtfSpatializer();
    HrtfSpatializer(const HrtfSpatializer&) = delete;
    HrtfSpatializer& operator=(const HrtfSpatializer&) = delete;

    // Takes the record nearest to (a, b); reset clears the filter history.
    // Without a record the delay becomes 0 and the filters stay as they were.
    virtual void select(u8 reset, f32 a, f32 b);
    // Both lines read the same mono input.
    virtual void processMono(const f32* in, f32* out, u32 frames);
    // Line A reads value 0 and line B value 1 of each input pair.
    virtual void processPair(const f32* in, f32* out, u32 frames);

    // A private copy of count records (raw little-endian file bytes or
    // floats) and the k-d tree over their keys; false when memory runs out.
    bool setRecords(const void* records, u32 count, u32 flag);

    // For tests and the mixer's checks.
    i32 selectedRecord() const { return m_selected; }
    u32 lineLength() const { return m_length; }
    u32 wholeDelay() const { return m_whole; }
    f32 delayFraction() const { return m_fraction; }
    f32 allpassCoefficient() const { return m_allpass; }
    u32 flag() const { return m_flag; }
    u32 recordCount() const { return m_count; }
    u32 treeSize() const { return static_cast<u32>(m_tree.size()); }
    f32 gainA() const { return m_gain[0]; }
    f32 gainB() const { return m_gain[1]; }

private:
    void build(u32 node, u32* list, u32 length, u32 depth);
    void visit(u32 node, u32 depth, f32 a, f32 b, f32* best, i32* found) const;
    void setDelay(f64 milliseconds);
    template <u32 Stride> void process(const f32* in, f32* out, u32 frames);

    f32 m_rate;
    f32 m_gain[2] = {0.0f, 0.0f};
    // Per section: b0, b1, b2, a1, a2, each as an (A, B) pair.
    f32 m_coef[kHrtfSections][5][2] = {};
    // Group 0 holds the delayed input, group k + 1 the output of section k:
    // current, previous and the one before, each an (A, B) pair.
    f32 m_hist[kHrtfSections + 1][3][2] = {};

    // Both lines share one delay (the record has one).
    u32 m_length;
    std::vector<f32> m_line[2];
    u32 m_write = 0;
    u32 m_read = 0;
    u32 m_whole = 0;
    f32 m_fraction = 0.0f;
    f32 m_allpass = 0.0f;
    f32 m_apIn[2] = {0.0f, 0.0f};
    f32 m_apOut[2] = {0.0f, 0.0f};

    std::vector<f32> m_records;
    u32 m_count = 0;
    u32 m_flag = 0;
    std::vector<u32> m_tree;
    i32 m_selected = -1;
};

} // namespace kelvo
