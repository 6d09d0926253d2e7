/*
 * Turns mono or paired input into two output channels through a common delay, a first-order
 * all-pass for the fraction of a sample, and six biquads with a gain per channel. setRecords
 * copies the table and builds a k-d tree over its two keys; select searches that tree and loads
 * the nearest record's delay, gains and coefficients; process then runs on those members and
 * carries its state from block to block. Nothing here locks, so these calls must not overlap on
 * one object.
 */
#include "engine/audio/hrtf_spatializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace kelvo {

namespace {

// The two outputs of a section side by side.
typedef f32 Lanes __attribute__((vector_size(8)));

// The largest finite float. A record wins only with a strictly smaller squared distance, so one
// whose distance is NaN or infinite is never selected.
constexpr f32 kFarAway = 3.4028235e38f;

// A total order on keys from a file: numbers ascending with -0 before +0,
// NaN after every number (a plain < on NaN is no strict weak order).
bool keyLess(f32 x, f32 y) {
    bool nx = std::isnan(x);
    bool ny = std::isnan(y);
    if (nx || ny) {
        return !nx && ny;
    }
    if (x == y) {
        return std::signbit(x) && !std::signbit(y);
    }
    return x < y;
}

// 5 gives 8, 4 gives 4 and 0 gives 0. This is room enough for the tree: median splits fill every
// level but the last, and 4 records use just nodes 0 to 3.
u32 powerOfTwoAtLeast(u32 n) {
    if (n == 0) {
        return 0;
    }
    u32 p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

} // namespace

// At 48000 Hz the lines hold 481 samples, so the longest delay is 480. The length is computed from
// m_rate, which therefore has to be declared before m_length. The added 1 keeps the length above
// 0, which the modulo and m_length - 1 in setDelay need.
HrtfSpatializer::HrtfSpatializer(f32 sampleRate)
    : m_rate(std::isfinite(sampleRate) && sampleRate > 0.0f ? sampleRate : 48000.0f),
      m_length(static_cast<u32>(static_cast<f64>(m_rate) * 0.01 + 1.0)) {
    m_line[0].assign(m_length, 0.0f);
    m_line[1].assign(m_length, 0.0f);
}

HrtfSpatializer::~HrtfSpatializer() = default;

bool HrtfSpatializer::setRecords(const void* records, u32 count, u32 flag) {
    m_flag = flag;
    // The old index would point into the replaced table. Gains, coefficients and delay stay as
    // loaded until the next select.
    m_selected = -1;
    try {
        m_records.assign(static_cast<size_t>(count) * kHrtfRecordFloats, 0.0f);
        m_tree.assign(powerOfTwoAtLeast(count), 0xFFFFFFFFu);
    } catch (const std::bad_alloc&) {
        m_records.clear();
        m_tree.clear();
        m_count = 0;
        return false;
    }
    if (count != 0) {
        std::memcpy(m_records.data(), records, static_cast<size_t>(count) * kHrtfRecordFloats * sizeof(f32));
    }
    m_count = count;
    std::vector<u32> list(count);
    for (u32 i = 0; i < count; ++i) {
        list[i] = i;
    }
    if (count != 0) {
        build(0, list.data(), count, 0);
    }
    return true;
}

// Stores the tree without links: the children of node i are 2i + 1 and 2i + 2. The median by the
// axis of this depth becomes the node, the left part recurses and the right part continues in the
// loop. Five records put list[2] at node 0 and leave two for each side. Keys equal to the median
// may land on either side.
void HrtfSpatializer::build(u32 node, u32* list, u32 length, u32 depth) {
    while (length != 0 && node < m_tree.size()) {
        const u32 axis = depth & 1;
        const f32* recs = m_records.data();
        std::stable_sort(list, list + length, [recs, axis](u32 x, u32 y) {
            return keyLess(recs[x * kHrtfRecordFloats + axis], recs[y * kHrtfRecordFloats + axis]);
        });
        u32 m = length / 2;
        m_tree[node] = list[m];
        build(2 * node + 1, list, m, depth + 1);
        list += m + 1;
        length -= m + 1;
        node = 2 * node + 2;
        ++depth;
    }
}

// Searches the side of the split that holds the query first, then the other side only if the split
// line is nearer than the best so far. With q = 10 and split = 13 the line is 9 away squared, so a
// best of 4 skips the far side. A NaN query finds nothing, as no distance compares below best.
void HrtfSpatializer::visit(u32 node, u32 depth, f32 a, f32 b, f32* best, i32* found) const {
    if (node >= m_tree.size() || m_tree[node] == 0xFFFFFFFFu) {
        return;
    }
    const f32* r = &m_records[static_cast<size_t>(m_tree[node]) * kHrtfRecordFloats];
    const u32 axis = depth & 1;
    const f32 split = r[axis];
    const f32 q = axis == 0 ? a : b;
    if (std::isnan(split)) {
        // Numbers sort before NaN: they can sit on either side.
        visit(2 * node + 1, depth + 1, a, b, best, found);
        visit(2 * node + 2, depth + 1, a, b, best, found);
    } else {
        const bool left = q < split;
        visit(left ? 2 * node + 1 : 2 * node + 2, depth + 1, a, b, best, found);
        const f32 d = q - split;
        if (d * d < *best) {
            visit(left ? 2 * node + 2 : 2 * node + 1, depth + 1, a, b, best, found);
        }
    }
    const f32 da = a - r[0];
    const f32 db = b - r[1];
    const f32 dist = da * da + db * db;
    if (dist < *best) {
        *best = dist;
        *found = static_cast<i32>(m_tree[node]);
    }
}

void HrtfSpatializer::setDelay(f64 milliseconds) {
    // The lines hold N samples: a delay beyond N - 1 or below 0 (or NaN)
    // would read outside them.
    f64 samples = std::isnan(milliseconds) ? 0.0 : static_cast<f64>(m_rate) * milliseconds / 1000.0;
    const f64 most = static_cast<f64>(m_length - 1);
    samples = samples < 0.0 ? 0.0 : (samples > most ? most : samples);
    f64 whole = std::floor(samples);
    f64 fraction = samples - whole;
    // A value within 1e-4 of a whole sample is that sample: an all-pass
    // coefficient near 1 would ring at the Nyquist frequency.
    if (fraction < 1e-4) {
        fraction = 0.0;
    } else if (fraction > 1.0 - 1e-4) {
        whole += 1.0;
        fraction = 0.0;
    }
    m_whole = static_cast<u32>(whole);
    m_fraction = static_cast<f32>(fraction);
    // The read index trails the write index by the whole delay; adding m_length first keeps the
    // unsigned subtraction from wrapping. With length 481, write 3 and delay 10 it is 474.
    m_read = (m_write + m_length - m_whole % m_length) % m_length;
    if (m_fraction != 0.0f) {
        // A delay of 10.5 samples has fraction 0.5 and coefficient 0.5 / 1.5 = 1/3. For fraction 0
        // the old coefficient stays, which is harmless because process then skips the all-pass.
        m_allpass = static_cast<f32>((1.0 - fraction) / (1.0 + fraction));
    }
}

void HrtfSpatializer::select(u8 reset, f32 a, f32 b) {
    f32 best = kFarAway;
    i32 found = -1;
    visit(0, 0, a, b, &best, &found);
    m_selected = found;
    if (found < 0) {
        setDelay(0.0);
        return;
    }
    const f32* r = &m_records[static_cast<size_t>(found) * kHrtfRecordFloats];
    m_gain[0] = r[3];
    m_gain[1] = r[34];
    for (u32 k = 0; k < kHrtfSections; ++k) {
        for (u32 c = 0; c < 5; ++c) {
            // A's sections start at float 4 and B's at 35, each after its gain: b0 of section 1 is
            // r[9] for A and r[40] for B.
            m_coef[k][c][0] = r[4 + 5 * k + c];
            m_coef[k][c][1] = r[35 + 5 * k + c];
        }
    }
    // The delay lines are not cleared, so input already buffered is still heard after a reset.
    if (reset != 0) {
        std::memset(m_hist, 0, sizeof(m_hist));
        m_apIn[0] = m_apIn[1] = m_apOut[0] = m_apOut[1] = 0.0f;
    }
    setDelay(static_cast<f64>(r[2]));
}

// Stride 1 feeds the same value to both lines, Stride 2 one value of a pair to each; out receives
// 2 * frames floats. In place works only for Stride 2, since mono frame 0 writes out[1] before
// in[1] is read.
template <u32 Stride> void HrtfSpatializer::process(const f32* in, f32* out, u32 frames) {
    if (in == nullptr || out == nullptr) {
        return;
    }
    f32* lineA = m_line[0].data();
    f32* lineB = m_line[1].data();
    const u32 n = m_length;
    const bool fractional = m_fraction != 0.0f;
    const f32 c = m_allpass;
    Lanes coef[kHrtfSections][5];
    for (u32 k = 0; k < kHrtfSections; ++k) {
        for (u32 i = 0; i < 5; ++i) {
            coef[k][i] = Lanes{m_coef[k][i][0], m_coef[k][i][1]};
        }
    }
    Lanes x1[kHrtfSections + 1];
    Lanes x2[kHrtfSections + 1];
    for (u32 g = 0; g <= kHrtfSections; ++g) {
        x1[g] = Lanes{m_hist[g][1][0], m_hist[g][1][1]};
        x2[g] = Lanes{m_hist[g][2][0], m_hist[g][2][1]};
    }
    Lanes x[kHrtfSections + 1];
    const Lanes gain{m_gain[0], m_gain[1]};
    Lanes apIn{m_apIn[0], m_apIn[1]};
    Lanes apOut{m_apOut[0], m_apOut[1]};
    u32 w = m_write;
    u32 r = m_read;
    for (u32 i = 0; i < frames; ++i) {
        // The write comes before the read so that a delay of 0 returns the current sample.
        lineA[w] = in[Stride * i];
        lineB[w] = in[Stride * i + (Stride - 1)];
        Lanes s{lineA[r], lineB[r]};
        if (fractional) {
            Lanes y = c * (s - apOut) + apIn;
            apIn = s;
            apOut = y;
            s = y;
        }
        w = w + 1 == n ? 0 : w + 1;
        r = r + 1 == n ? 0 : r + 1;
        x[0] = s;
        for (u32 k = 0; k < kHrtfSections; ++k) {
            x[k + 1] = coef[k][0] * x[k] + coef[k][1] * x1[k] + coef[k][2] * x2[k] - coef[k][3] * x1[k + 1] -
                       coef[k][4] * x2[k + 1];
        }
        // Shifted only after all sections have run: x1[k + 1] is both the last output of section k
        // and the last input of section k + 1, so an earlier update would hand the next section
        // its current input as the previous one.
        for (u32 g = 0; g <= kHrtfSections; ++g) {
            x2[g] = x1[g];
            x1[g] = x[g];
        }
        Lanes o = gain * x[kHrtfSections];
        out[2 * i] = o[0];
        out[2 * i + 1] = o[1];
    }
    m_write = w;
    m_read = r;
    for (u32 g = 0; g <= kHrtfSections; ++g) {
        m_hist[g][0][0] = x1[g][0];
        m_hist[g][0][1] = x1[g][1];
        m_hist[g][1][0] = x1[g][0];
        m_hist[g][1][1] = x1[g][1];
        m_hist[g][2][0] = x2[g][0];
        m_hist[g][2][1] = x2[g][1];
    }
    m_apIn[0] = apIn[0];
    m_apIn[1] = apIn[1];
    m_apOut[0] = apOut[0];
    m_apOut[1] = apOut[1];
}

void HrtfSpatializer::processMono(const f32* in, f32* out, u32 frames) { process<1>(in, out, frames); }

void HrtfSpatializer::processPair(const f32* in, f32* out, u32 frames) { process<2>(in, out, frames); }

} // namespace kelvo
