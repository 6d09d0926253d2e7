/*
 * Packs vertex attributes and 16-bit indices into a bit stream and unpacks them again. On the
 * vertex side a set is validated first, then every chosen attribute is measured, de-duplicated and
 * written in whichever of several layouts its estimated size favours, with raw floats as the
 * fallback. The encoders share one de-duplication table, so the public entry points take a lock
 * and the functions whose names end in Locked expect it to be held. Decoding takes no lock: it
 * carries a bit offset from field to field in exactly the order the encoder wrote them. Any change
 * to a layout therefore has to be made on both sides.
 */
#include "engine/kqa/mesh_codec.h"

#include "engine/core/log.h"
#include "engine/core/thread.h"
#include "engine/kqa/quantize.h"

#include <cmath>
#include <cstring>
#include <new>

#ifdef __FAST_MATH__
#error "build without -ffast-math: the codec compares floats bit for bit and relies on IEEE behaviour"
#endif

namespace kelvo {

namespace {

// Has to stay a power of two, because bitsHash masks with kBucketCount - 1. 4096 is also 12 bits,
// which is three bits of grid cell for each of up to four components.
constexpr u32 kBucketCount = 4096;
// Serves both as the smallest range that gets a grid and as the smallest weight sum used as a
// divisor.
constexpr f32 kEpsilon = 1.1920929e-7f;
// Range values at or above this magnitude have no 8.8 code in 32 bits.
constexpr f32 kFixedLimit = 8388608.0f; // 2^23

// Vertex element kinds the reader chooses (rows of vertexElementKind).
constexpr u32 kKindUByte4 = 2;
constexpr u32 kKindUByte4Norm = 3;
constexpr u32 kKindShort3Norm = 13;
constexpr u32 kKindUShort4Norm = 19;

// Component streams in block order; the blend indices follow them.
const u32 kStreamOrder[] = {VA_POSITION, VA_NORMAL,    VA_TANGENT,   VA_COLOR,        VA_TEXCOORD,
                            VA_TEXCOORD1, VA_TEXCOORD2, VA_TEXCOORD3, VA_BLEND_WEIGHTS};

// The encoders' shared state: one de-duplication table, and the lock that
// makes a whole encode one thread's at a time.
Mutex& encoderLock() {
    // The mutex is allocated once and not deleted, so it remains usable while static objects are
    // being destroyed. The language makes the first initialisation of a local static thread-safe.
    static Mutex* mutex = [] {
        Mutex* m = new Mutex;
        m->init(false);
        return m;
    }();
    return *mutex;
}

// One table for all encodes: touch it only while holding encoderLock(). Its contents are valid for
// a single dedupLocked run, which empties it at the start.
Array<u32>* buckets() {
    static Array<u32>* table = new Array<u32>[kBucketCount];
    return table;
}

// Copying the bytes is the defined way to see a float's bits; a pointer cast would break the
// aliasing rules.
inline u32 floatBits(f32 v) {
    u32 b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline f32 bitsFloat(u32 b) {
    f32 v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The 64-bit one keeps the shift defined for widths of 32 and above.
inline f32 powerOfTwo(u32 bits) { return static_cast<f32>(u64{1} << bits); }

// One grid cell index of a component: trunc((x - min) * scale), kept small
// and defined for any float.
inline u32 cellOf(f32 x, f32 min, f32 scale) {
    f32 t = (x - min) * scale;
    // Written as a negation so that NaN ends up here too. Together with the cap below, this keeps
    // NaN and huge values away from the float to integer cast, which is undefined for them.
    if (!(t > 0.0f)) {
        return 0;
    }
    return t >= 4095.0f ? 4095u : static_cast<u32>(t);
}

// A 12-bit mix of an element's bits.
inline u32 bitsHash(const f32* v, u32 c) {
    // Hashes whole 32-bit words instead of bytes, then folds the high bits down, since only the
    // low 12 bits survive the mask.
    u32 h = 0x811c9dc5u;
    for (u32 k = 0; k < c; ++k) {
        h = (h ^ floatBits(v[k])) * 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h & (kBucketCount - 1);
}

// Numbers the distinct elements in order of first appearance: uniques receives their components
// and indices maps each element to its number, so indices[e] is below the returned count. The
// caller holds the encoder lock. Returns 0 for no elements or when indices cannot be sized.
u32 dedupLocked(u32 count, const f32* data, const f32* mins, const f32* maxs, u32 c, Array<f32>& uniques,
                Array<u32>& indices) {
    Array<u32>* table = buckets();
    for (u32 b = 0; b < kBucketCount; ++b) {
        table[b].resize(0);
    }
    f32 scale[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (u32 k = 0; k < c; ++k) {
        f32 span = maxs[k] - mins[k];
        // A range too small to divide by gets scale 0, which puts all its values in cell 0.
        // Otherwise the range spans eight cells, with the maximum itself in a ninth: for 0..4 the
        // scale is 2, so 3.0 falls in cell 6 and 4.0 in cell 8.
        scale[k] = span < kEpsilon ? 0.0f : 8.0f / span;
    }
    uniques.resize(0);
    if (!indices.resize(count)) {
        return 0;
    }
    u32 unique = 0;
    for (u32 e = 0; e < count; ++e) {
        const f32* v = data + static_cast<u64>(e) * c;
        u32 key = 0;
        for (u32 k = 0; k < c; ++k) {
            key |= cellOf(v[k], mins[k], scale[k]) << (3 * k);
        }
        // Cell 8 needs a fourth bit, so a fourth component at its maximum gives 8 << 9 = 4096, one
        // past the table. After the clamp both sides of the XOR below have 12 bits, and so does
        // the bucket number.
        key = key < kBucketCount ? key : kBucketCount - 1;
        // The grid cell alone puts one component's values in nine buckets and
        // makes the search quadratic; mixing in the element's bits spreads
        // them. Equal elements still share a bucket, so the result is the same.
        Array<u32>& bucket = table[key ^ bitsHash(v, c)];
        u32 found = unique;
        for (u32 i = 0; i < bucket.count(); ++i) {
            const f32* u = uniques.data() + static_cast<u64>(bucket[i]) * c;
            // Equality is by bits, not by value: 0.0 and -0.0 stay two elements, and a NaN matches
            // another with the same bits. The hash uses the same bits, so elements that match here
            // share a bucket.
            if (std::memcmp(u, v, sizeof(f32) * c) == 0) {
                found = bucket[i];
                break;
            }
        }
        if (found == unique) {
            for (u32 k = 0; k < c; ++k) {
                uniques.pushBack(v[k]);
            }
            bucket.pushBack(unique);
            ++unique;
        }
        indices[e] = found;
    }
    return unique;
}

// Layout: the mode, then 32 bits per float in element order. There are no widths and no range, and
// the values come back bit for bit.
void writeRaw(BitStream& out, u32 count, const f32* data, u32 c) {
    out.writeBits(STREAM_RAW, 4);
    u64 n = static_cast<u64>(count) * c;
    for (u64 i = 0; i < n; ++i) {
        out.writeBits(floatBits(data[i]), 32);
    }
}

// Finite, and every snapped range value has an 8.8 code in 32 bits.
bool rangesFit(u32 count, const f32* data, u32 c, const f32* mins, const f32* maxs) {
    for (u32 k = 0; k < c; ++k) {
        // The negated comparisons also turn down a NaN limit, which a plain >= test would let
        // through.
        if (!(std::fabs(mins[k]) < kFixedLimit) || !(std::fabs(maxs[k]) < kFixedLimit)) {
            return false;
        }
    }
    u64 n = static_cast<u64>(count) * c;
    for (u64 i = 0; i < n; ++i) {
        // NaN and infinity have no place on a grid between two finite limits, so a single one
        // sends the whole stream to the raw layout.
        if (!std::isfinite(data[i])) {
            return false;
        }
    }
    return true;
}

// Writes one attribute: measures ranges and widths, compares the size of the layouts, then writes
// a common header and the body of the chosen mode. The caller holds the encoder lock and
// guarantees count > 0 and c in 1..4. uniques and indices are scratch space that callers can reuse
// between streams.
void encodeStreamLocked(BitStream& out, u32 count, const f32* data, u32 c, Array<f32>& uniques,
                        Array<u32>& indices, f32 tolerance) {
    // chooseQuantizationBits takes no tolerance argument, so the tolerance has to be set before
    // that call.
    setQuantizationTolerance(tolerance);
    f32 mins[4];
    f32 maxs[4];
    u8 widths[4];
    chooseQuantizationBits(data, count, c, mins, maxs, widths);
    u32 widest = 0;
    for (u32 k = 0; k < c; ++k) {
        widest = widths[k] > widest ? widths[k] : widest;
    }
    // Wide codes would save little over 32-bit floats, and ranges without a fixed-point code could
    // not be written in the header below.
    if (widest >= 29 || !rangesFit(count, data, c, mins, maxs)) {
        writeRaw(out, count, data, c);
        return;
    }

    u32 unique = dedupLocked(count, data, mins, maxs, c, uniques, indices);
    i64 b = bitsFor(unique);
    i64 n = count;
    i64 u = unique;
    // Estimated body sizes in bits. For 1000 elements of three 10-bit components with 100 distinct
    // vectors and b = 7, plain is 30000 and the table of vectors 3000; the indices with their
    // count field take 7 * 1001 = 7007. That leaves a saving of 19993 bits, so the shared index is
    // chosen.
    i64 plain = 0;
    i64 widthTimesUnique = 0;
    for (u32 k = 0; k < c; ++k) {
        plain += static_cast<i64>(widths[k]) * n;
        widthTimesUnique += static_cast<i64>(widths[k]) * u;
    }
    i64 shared = b * n + widthTimesUnique;
    u32 mode = STREAM_PLAIN;
    if (unique == 1) {
        mode = STREAM_CONSTANT;
    } else if (plain - widthTimesUnique - b * (n + 1) >= 1 && b <= 28) {
        mode = STREAM_SHARED_INDEX;
    }

    // Per-component de-duplication, kept for the per-component index mode.
    Array<f32> columnUniques[4];
    Array<u32> columnIndices[4];
    u32 columnUnique[4] = {0, 0, 0, 0};
    u32 columnBits[4] = {0, 0, 0, 0};
    // Separate columns can repeat where whole vectors do not. A 10 x 10 grid has 100 distinct
    // points but 10 distinct values per axis: at 12-bit widths plain costs 2400 bits, the shared
    // form 3100, and 4-bit column indices 2 * (400 + 120) = 1040. These runs reuse the bucket
    // table but fill their own arrays, so uniques and indices still hold the shared result.
    if (mode != STREAM_CONSTANT) {
        Array<f32> column;
        column.resize(count);
        i64 perComponent = 0;
        bool narrow = true;
        for (u32 k = 0; k < c; ++k) {
            for (u32 e = 0; e < count; ++e) {
                column[e] = data[static_cast<u64>(e) * c + k];
            }
            columnUnique[k] = dedupLocked(count, column.data(), &mins[k], &maxs[k], 1, columnUniques[k],
                                          columnIndices[k]);
            columnBits[k] = bitsFor(columnUnique[k] - 1);
            perComponent += static_cast<i64>(columnBits[k]) * n + static_cast<i64>(widths[k]) * columnUnique[k];
            narrow = narrow && columnBits[k] <= 28;
        }
        if (perComponent < shared && perComponent < plain && narrow) {
            mode = STREAM_COMPONENT_INDEX;
        }
    }

    // Common header, read in this order by decodeComponentStream: mode, a 5-bit width per
    // component, the range field size less one, all minimums, then all maximums.
    out.writeBits(mode, 4);
    for (u32 k = 0; k < c; ++k) {
        out.writeBits(widths[k], 5);
    }
    // The decoder rebuilds a constant stream from its minimums alone, so the maximums are left
    // out.
    u32 rangeCount = mode == STREAM_CONSTANT ? c : 2 * c;
    u32 codes[8];
    i32 range = 1;
    for (u32 i = 0; i < rangeCount; ++i) {
        i8 bits = 0;
        codes[i] = floatToFixed8(i < c ? mins[i] : maxs[i - c], &bits);
        range = bits > range ? bits : range;
    }
    // Every limit is stored in the size of the largest one. Starting range at 1 and capping at 32
    // keeps r - 1 within its 5-bit field.
    u32 r = range > 32 ? 32u : static_cast<u32>(range);
    out.writeBits(r - 1, 5);
    for (u32 i = 0; i < rangeCount; ++i) {
        i32 code = static_cast<i32>(codes[i]);
        // Negative limits are stored as a magnitude with the sign in the top bit of the field,
        // which does not depend on r the way two's complement would. With r = 10, -1.5 has the 8.8
        // code -384 and is written as 384 | 512 = 896. The negation is done in 64 bits because the
        // lowest 32-bit integer has no positive counterpart.
        u32 field = code < 0 ? (static_cast<u32>(-static_cast<i64>(code)) | (1u << (r - 1))) : codes[i];
        out.writeBits(field, r);
    }

    if (mode == STREAM_CONSTANT) {
        for (u32 k = 0; k < c; ++k) {
            out.writeBits(quantizeValue(widths[k], data[k], mins[k], maxs[k]), widths[k]);
        }
        return;
    }
    if (mode == STREAM_SHARED_INDEX) {
        u32 bits = static_cast<u32>(b);
        out.writeBits(bits, 5);
        // The count is stored less one, since there is at least one unique vector. The indices
        // follow, then the unique values one component at a time.
        out.writeBits(unique - 1, bits);
        for (u32 e = 0; e < count; ++e) {
            out.writeBits(indices[e], bits);
        }
        for (u32 k = 0; k < c; ++k) {
            for (u32 i = 0; i < unique; ++i) {
                out.writeBits(quantizeValue(widths[k], uniques[i * c + k], mins[k], maxs[k]), widths[k]);
            }
        }
        return;
    }
    if (mode == STREAM_COMPONENT_INDEX) {
        for (u32 k = 0; k < c; ++k) {
            out.writeBits(columnBits[k], 5);
        }
        // All counts and indices come first and all values after them, in two passes that the
        // decoder repeats. A component of width 0 appears in neither, although its index width was
        // written above: its value is simply the minimum.
        for (u32 k = 0; k < c; ++k) {
            if (widths[k] == 0) {
                continue;
            }
            out.writeBits(columnUnique[k] - 1, columnBits[k]);
            for (u32 e = 0; e < count; ++e) {
                out.writeBits(columnIndices[k][e], columnBits[k]);
            }
        }
        for (u32 k = 0; k < c; ++k) {
            if (widths[k] == 0) {
                continue;
            }
            for (u32 i = 0; i < columnUnique[k]; ++i) {
                out.writeBits(quantizeValue(widths[k], columnUniques[k][i], mins[k], maxs[k]), widths[k]);
            }
        }
        return;
    }
    // Plain layout: component by component, not element by element, so that each run has a single
    // width the decoder can read with one array call.
    for (u32 k = 0; k < c; ++k) {
        if (widths[k] == 0) {
            continue;
        }
        for (u32 e = 0; e < count; ++e) {
            out.writeBits(quantizeValue(widths[k], data[static_cast<u64>(e) * c + k], mins[k], maxs[k]),
                          widths[k]);
        }
    }
}

// Reads count codes of width bits at *at into codes and turns them into
// values of component k (stride c) through the range.
void decodeCodes(const BitStream& in, u64* at, u32 width, u32 n, f32 min, f32 max, f32* out, u32 stride,
                 Array<u32>& scratch) {
    f32 span = max - min;
    if (width == 0) {
        for (u32 i = 0; i < n; ++i) {
            out[static_cast<u64>(i) * stride] = min;
        }
        return;
    }
    scratch.resize(n);
    *at = in.readBitsU32Array(*at, width, scratch.data(), n);
    f32 scale = powerOfTwo(width);
    for (u32 i = 0; i < n; ++i) {
        out[static_cast<u64>(i) * stride] = min + span * static_cast<f32>(scratch[i]) / scale;
    }
}

// Reads count indices of width bits, each below limit. False when one is not.
bool readIndices(const BitStream& in, u64* at, u32 width, u32 count, u32 limit, Array<u32>& out) {
    if (!out.resize(count)) {
        return false;
    }
    *at = in.readBitsU32Array(*at, width, out.data(), count);
    // The callers use these numbers to address their tables of unique values, so the whole array
    // is checked before any of it is used.
    for (u32 e = 0; e < count; ++e) {
        if (out[e] >= limit) {
            logError("Mesh codec: element %u names unique value %u of %u\n", e, out[e], limit);
            return false;
        }
    }
    return true;
}

} // namespace

// The tolerances blend linearly between a fine value at q = 1 and a coarse one at q = 0; here q =
// 0.5 gives 0.0055. q is not clamped, so a value outside 0..1 extrapolates.
f32 positionTolerance(f32 q) { return q * 0.001f + (1.0f - q) * 0.01f; }

f32 directionTolerance(f32 q) { return q * 0.01f + (1.0f - q) * 0.02f; }

f32 unitTolerance(f32 q) { return q * 0.003921569f + (1.0f - q) * 0.005882353f; }

// Above an extent of 65536 the quality no longer matters: the fixed result is a quarter of the q =
// 1 value below.
f32 texcoordTolerance(f32 q, f32 largestPositionExtent) {
    if (largestPositionExtent > 65536.0f) {
        return 0.0001220703125f;
    }
    return q * 0.00048828125f + (1.0f - q) * 0.000732421875f;
}

// Locking front of dedupLocked. Code that already holds the encoder lock calls dedupLocked
// directly, because this would take the lock a second time. A result of 0 stands for bad arguments
// as well as for no elements.
u32 dedupVectors(u32 count, const f32* data, const f32* mins, const f32* maxs, u32 components,
                 Array<f32>& uniques, Array<u32>& indices) {
    if (data == nullptr || mins == nullptr || maxs == nullptr || components < 1 || components > 4) {
        return 0;
    }
    MutexLock lock(encoderLock());
    return dedupLocked(count, data, mins, maxs, components, uniques, indices);
}

// Writes a single stream with no element count in it; the reader has to pass the same count and
// component number to decodeComponentStream. A refused call writes nothing.
bool encodeComponentStream(BitStream& out, u32 count, const f32* data, u32 components, Array<f32>& uniques,
                           Array<u32>& indices, f32 tolerance) {
    if (components < 1 || components > 4 || count == 0 || data == nullptr) {
        logError("Mesh codec: cannot encode %u elements of %u components\n", count, components);
        return false;
    }
    MutexLock lock(encoderLock());
    encodeStreamLocked(out, count, data, components, uniques, indices, tolerance);
    return true;
}

namespace {

// Writes a vertex block: a 24-bit count, a 16-bit attribute mask, the streams in kStreamOrder,
// then the blend indices. All checks come before the first written bit, so a false return leaves
// the output as it was.
bool encodeWithMask(BitStream& out, const VertexAttributeSet& set, u32 mask, f32 quality) {
    // Positions are always included, since they define the vertex count, and bits that name no
    // attribute are dropped.
    mask = (mask | (1u << VA_POSITION)) & ((1u << VA_COUNT) - 1);
    u32 count = set.positionCount();
    if (count > kMaxEncodedVertices) {
        logError("Mesh codec: %u vertices do not fit in a vertex block (at most %u)\n", count, kMaxEncodedVertices);
        return false;
    }
    for (u32 a = 0; a < VA_COUNT; ++a) {
        if ((mask & (1u << a)) == 0) {
            continue;
        }
        u64 needed = static_cast<u64>(count) * vertexAttributeComponents(a);
        if (set.attributes[a].count() < needed) {
            logError("Mesh codec: attribute %u holds %u floats, %llu needed for %u vertices\n", a,
                     set.attributes[a].count(), static_cast<unsigned long long>(needed), count);
            return false;
        }
    }
    if ((mask & (1u << VA_BLEND_INDICES)) != 0) {
        const Array<f32>& blend = set.attributes[VA_BLEND_INDICES];
        for (u32 i = 0; i < count * 4; ++i) {
            // Only 0..255 reach the GPU and the matrix palette; anything else
            // would be written corrupted.
            if (!(blend[i] >= 0.0f && blend[i] < 256.0f)) {
                logError("Mesh codec: blend index %g of vertex %u is outside 0..255\n", static_cast<f64>(blend[i]),
                         i / 4);
                return false;
            }
        }
    }

    out.writeBits(count, 24);
    // An empty block ends after the count, without a mask; decodeVertexStreams stops at the same
    // place.
    if (count == 0) {
        return true;
    }
    out.writeBits(mask, 16);

    // Texture coordinates get finer when the positions span a large box.
    const f32* positions = set.attributes[VA_POSITION].data();
    f32 extent = 0.0f;
    for (u32 k = 0; k < 3; ++k) {
        f32 lo = positions[k];
        f32 hi = positions[k];
        for (u32 v = 1; v < count; ++v) {
            f32 x = positions[static_cast<u64>(v) * 3 + k];
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
        extent = hi - lo > extent ? hi - lo : extent;
    }

    // Held across all the streams, which is why the loop calls encodeStreamLocked and not
    // encodeComponentStream.
    MutexLock lock(encoderLock());
    Array<f32> uniques;
    Array<u32> indices;
    for (u32 a : kStreamOrder) {
        if ((mask & (1u << a)) == 0) {
            continue;
        }
        f32 tolerance = 0.0f;
        switch (a) {
        case VA_POSITION: tolerance = positionTolerance(quality); break;
        case VA_NORMAL:
        case VA_TANGENT: tolerance = directionTolerance(quality); break;
        case VA_COLOR:
        case VA_BLEND_WEIGHTS: tolerance = unitTolerance(quality); break;
        default: tolerance = texcoordTolerance(quality, extent); break;
        }
        encodeStreamLocked(out, count, set.attributes[a].data(), vertexAttributeComponents(a), uniques, indices,
                           tolerance);
    }
    if ((mask & (1u << VA_BLEND_INDICES)) != 0) {
        const Array<f32>& blend = set.attributes[VA_BLEND_INDICES];
        // Blend indices are stored without loss as offsets from the smallest one. Indices from 10
        // to 17 have base 10 and offsets 0 to 7, for which three bits each are enough.
        u32 base = 256;
        u32 top = 0;
        for (u32 i = 0; i < count * 4; ++i) {
            u32 v = static_cast<u32>(blend[i]);
            base = v < base ? v : base;
            top = v > top ? v : top;
        }
        u32 w = bitsFor(top - base);
        w = w > 8 ? 8 : w;
        out.writeBits(base, 8);
        out.writeBits(w, 4);
        for (u32 i = 0; i < count * 4; ++i) {
            out.writeBits(static_cast<u32>(blend[i]) - base, w);
        }
    }
    return true;
}

} // namespace

bool encodeVertexStreams(BitStream& out, const VertexAttributeSet& set, f32 quality) {
    return encodeWithMask(out, set, set.mask, quality);
}

bool encodeMeshVertices(BitStream& out, const VertexAttributeSet& mesh, f32 quality) {
    // The arrays that hold data are written, whatever the mesh's mask says.
    u32 mask = 1u << VA_POSITION;
    // An array that has data but too little for the vertex count is not skipped: it is selected
    // here and makes encodeWithMask fail.
    for (u32 a = 0; a < VA_COUNT; ++a) {
        if (!mesh.attributes[a].isEmpty()) {
            mask |= 1u << a;
        }
    }
    return encodeWithMask(out, mesh, mask, quality);
}

// Reads what encodeStreamLocked wrote and returns the bit offset just after it, or
// kBadComponentStream. values needs room for count * c floats and may be partly filled on failure.
// widthsOut is optional and receives the stored bits per component, 32 for a raw stream.
u64 decodeComponentStream(const BitStream& in, u64 bitOffset, u32 c, u32 count, f32* values, u32* widthsOut) {
    if (c < 1 || c > 4 || values == nullptr) {
        return kBadComponentStream;
    }
    u64 at = bitOffset;
    u32 mode = in.readBits(at, 4);
    at += 4;
    if (mode == STREAM_RAW) {
        u64 n = static_cast<u64>(count) * c;
        Array<u32> raw;
        if (n > 0xFFFFFFFFull || !raw.resize(static_cast<u32>(n))) {
            logError("Mesh codec: cannot hold %llu raw values\n", static_cast<unsigned long long>(n));
            return kBadComponentStream;
        }
        at = in.readBitsU32Array(at, 32, raw.data(), static_cast<u32>(n));
        for (u64 i = 0; i < n; ++i) {
            values[i] = bitsFloat(raw[static_cast<u32>(i)]);
        }
        if (widthsOut != nullptr) {
            for (u32 k = 0; k < c; ++k) {
                widthsOut[k] = 32;
            }
        }
        return at;
    }
    if (mode != STREAM_PLAIN && mode != STREAM_SHARED_INDEX && mode != STREAM_COMPONENT_INDEX &&
        mode != STREAM_CONSTANT) {
        logError("Mesh codec: unknown stream mode %u\n", mode);
        return kBadComponentStream;
    }
    u32 widths[4];
    for (u32 k = 0; k < c; ++k) {
        widths[k] = in.readBits(at, 5);
        at += 5;
        if (widthsOut != nullptr) {
            widthsOut[k] = widths[k];
        }
    }
    // The stored size is one less than the real one, so r is 1..32. It is passed along with every
    // limit because the sign sits in the top bit of the r-bit field.
    u32 r = in.readBits(at, 5) + 1;
    at += 5;
    f32 mins[4];
    f32 maxs[4];
    for (u32 k = 0; k < c; ++k) {
        mins[k] = fixed8ToFloat(in.readBits(at, r), r);
        at += r;
    }
    if (mode == STREAM_CONSTANT) {
        for (u32 k = 0; k < c; ++k) {
            at += widths[k]; // the code is there but every element is the minimum
        }
        for (u32 e = 0; e < count; ++e) {
            for (u32 k = 0; k < c; ++k) {
                values[static_cast<u64>(e) * c + k] = mins[k];
            }
        }
        return at;
    }
    // Read only after the constant case has returned, because that layout has no maximums.
    for (u32 k = 0; k < c; ++k) {
        maxs[k] = fixed8ToFloat(in.readBits(at, r), r);
        at += r;
    }

    Array<u32> scratch;
    if (mode == STREAM_PLAIN) {
        for (u32 k = 0; k < c; ++k) {
            decodeCodes(in, &at, widths[k], count, mins[k], maxs[k], values + k, c, scratch);
        }
        return at;
    }
    if (mode == STREAM_SHARED_INDEX) {
        u32 b = in.readBits(at, 5);
        at += 5;
        u64 unique = static_cast<u64>(in.readBits(at, b)) + 1;
        at += b;
        // Each unique vector was taken from some element, so there cannot be more of them than
        // elements. The test also bounds the table allocated below.
        if (unique > count) {
            logError("Mesh codec: %llu unique vectors among %u elements\n", static_cast<unsigned long long>(unique),
                     count);
            return kBadComponentStream;
        }
        Array<u32> index;
        if (!readIndices(in, &at, b, count, static_cast<u32>(unique), index)) {
            return kBadComponentStream;
        }
        Array<f32> uniques;
        if (!uniques.resize(static_cast<u32>(unique) * c)) {
            return kBadComponentStream;
        }
        for (u32 k = 0; k < c; ++k) {
            decodeCodes(in, &at, widths[k], static_cast<u32>(unique), mins[k], maxs[k], uniques.data() + k, c,
                        scratch);
        }
        for (u32 e = 0; e < count; ++e) {
            std::memcpy(values + static_cast<u64>(e) * c, uniques.data() + static_cast<u64>(index[e]) * c,
                        sizeof(f32) * c);
        }
        return at;
    }

    // Per-component index.
    u32 bits[4];
    for (u32 k = 0; k < c; ++k) {
        bits[k] = in.readBits(at, 5);
        at += 5;
    }
    // The index arrays of all components have to be kept, because the values they refer to start
    // only after the last one.
    Array<u32> index[4];
    u32 unique[4] = {0, 0, 0, 0};
    for (u32 k = 0; k < c; ++k) {
        if (widths[k] == 0) {
            continue;
        }
        u64 n = static_cast<u64>(in.readBits(at, bits[k])) + 1;
        at += bits[k];
        if (n > count) {
            logError("Mesh codec: %llu unique values of component %u among %u elements\n",
                     static_cast<unsigned long long>(n), k, count);
            return kBadComponentStream;
        }
        unique[k] = static_cast<u32>(n);
        if (!readIndices(in, &at, bits[k], count, unique[k], index[k])) {
            return kBadComponentStream;
        }
    }
    Array<f32> column;
    for (u32 k = 0; k < c; ++k) {
        if (widths[k] == 0) {
            for (u32 e = 0; e < count; ++e) {
                values[static_cast<u64>(e) * c + k] = mins[k];
            }
            continue;
        }
        if (!column.resize(unique[k])) {
            return kBadComponentStream;
        }
        decodeCodes(in, &at, widths[k], unique[k], mins[k], maxs[k], column.data(), 1, scratch);
        for (u32 e = 0; e < count; ++e) {
            // In range without a further test: readIndices compared each index with unique[k], the
            // size of this column.
            values[static_cast<u64>(e) * c + k] = column[index[k][e]];
        }
    }
    return at;
}

// Returns the vertices in the block, 0 for an empty one, or kBadVertexBlock with mesh cleared. The
// arrays are sized for count * copies vertices, but only the first count are decoded. endBit, if
// given, is first set just past the count field and moves to the end of the block only on success.
u32 decodeVertexStreams(const BitStream& in, VertexAttributeSet& mesh, u32 copies, u32 vertexLimit, u64 startBit,
                        u64* endBit) {
    mesh.clear();
    u64 at = startBit;
    u32 count = in.readBits(at, 24);
    at += 24;
    if (endBit != nullptr) {
        *endBit = at;
    }
    if (count == 0) {
        return 0;
    }
    u32 mask = in.readBits(at, 16);
    at += 16;
    // The 64-bit product cannot wrap, and once it is within vertexLimit the 32-bit total below
    // cannot either. The test comes before any allocation, so a bad count does not cost memory.
    if (copies == 0 || static_cast<u64>(count) * copies > vertexLimit) {
        logError("Mesh codec: a vertex block of %u vertices x %u copies passes the limit of %u\n", count, copies,
                 vertexLimit);
        return kBadVertexBlock;
    }
    u32 total = count * copies;
    mask &= (1u << VA_COUNT) - 1;
    for (u32 a : kStreamOrder) {
        if ((mask & (1u << a)) == 0) {
            continue;
        }
        u32 c = vertexAttributeComponents(a);
        Array<f32>& values = mesh.attributes[a];
        if (static_cast<u64>(total) * c > 0xFFFFFFFFull || !values.resize(total * c)) {
            logError("Mesh codec: cannot hold %u vertices of attribute %u\n", total, a);
            mesh.clear();
            return kBadVertexBlock;
        }
        u32 widths[4] = {0, 0, 0, 0};
        at = decodeComponentStream(in, at, c, count, values.data(), widths);
        if (at == kBadComponentStream) {
            logError("Mesh codec: attribute %u of the vertex block is bad\n", a);
            mesh.clear();
            return kBadVertexBlock;
        }
        // The widest component decides the element kind: colours of up to 8 bits take the byte
        // kind, wider ones kind 23. A raw stream reports 32 and so ends in the last choice.
        u32 widest = 0;
        for (u32 k = 0; k < c; ++k) {
            widest = widths[k] > widest ? widths[k] : widest;
        }
        switch (a) {
        case VA_NORMAL:
        case VA_TANGENT: mesh.formats[a] = widest <= 16 ? kKindShort3Norm : 22; break;
        case VA_COLOR: mesh.formats[a] = widest <= 8 ? kKindUByte4Norm : 23; break;
        case VA_BLEND_WEIGHTS:
            mesh.formats[a] = widest <= 8 ? kKindUByte4Norm : widest <= 16 ? kKindUShort4Norm : 23;
            break;
        default: mesh.formats[a] = defaultVertexElementKind(a); break;
        }
    }
    if ((mask & (1u << VA_BLEND_INDICES)) != 0) {
        Array<f32>& values = mesh.attributes[VA_BLEND_INDICES];
        if (static_cast<u64>(total) * 4 > 0xFFFFFFFFull || !values.resize(total * 4)) {
            logError("Mesh codec: cannot hold %u vertices of blend indices\n", total);
            mesh.clear();
            return kBadVertexBlock;
        }
        u32 base = in.readBits(at, 8);
        at += 8;
        u32 w = in.readBits(at, 4);
        at += 4;
        Array<u32> fields;
        if (!fields.resize(count * 4)) {
            mesh.clear();
            return kBadVertexBlock;
        }
        at = in.readBitsU32Array(at, w, fields.data(), count * 4);
        for (u32 i = 0; i < count * 4; ++i) {
            u32 index = base + fields[i];
            // base is at most 255, but a 4-bit width allows offsets of up to 15 bits, so the sum
            // can leave the byte range.
            if (index > 255) {
                logError("Mesh codec: blend index %u of vertex %u is above 255\n", index, i / 4);
                mesh.clear();
                return kBadVertexBlock;
            }
            values[i] = static_cast<f32>(index);
        }
        mesh.formats[VA_BLEND_INDICES] = kKindUByte4;
    }
    // The weights were rounded separately, so their sum may have drifted from one; 0.5, 0.25, 0.2
    // and 0 are divided by 0.95. The lower bound avoids dividing by zero, and four zero weights
    // stay zero.
    if ((mask & (1u << VA_BLEND_WEIGHTS)) != 0) {
        f32* w = mesh.attributes[VA_BLEND_WEIGHTS].data();
        for (u32 v = 0; v < count; ++v) {
            f32* x = w + static_cast<u64>(v) * 4;
            f32 sum = x[0] + x[1] + x[2] + x[3];
            sum = sum < kEpsilon ? kEpsilon : sum;
            for (u32 k = 0; k < 4; ++k) {
                x[k] /= sum;
            }
        }
    }
    mesh.mask = mask;
    if (endBit != nullptr) {
        *endBit = at;
    }
    return count;
}

// Writes a 32-bit count, a 2-bit kind (1 raw, 0 packed) and the indices. The packed form adds a
// 4-bit width less one and the smallest index, then stores offsets from it. With no indices only
// the count is written.
bool encodeIndexStream(BitStream& out, const u16* indices, u32 count) {
    if (indices == nullptr && count != 0) {
        logError("Mesh codec: %u indices without data\n", count);
        return false;
    }
    out.writeBits(count, 32);
    if (count == 0) {
        return true;
    }
    u32 base = 0xFFFF;
    u32 top = 0;
    for (u32 i = 0; i < count; ++i) {
        base = indices[i] < base ? indices[i] : base;
        top = indices[i] > top ? indices[i] : top;
    }
    u32 w = bitsFor(top - base);
    w = w > 16 ? 16 : w;
    // The base is stored in the delta width: one that does not fit there goes raw.
    bool raw = static_cast<u64>(w) + static_cast<u64>(count) * w + 4 >= 16 * static_cast<u64>(count) ||
               (w < 16 && base >= (1u << w));
    // Indices 2..7 have offsets up to 5, so w = 3; base 2 fits, and six of them cost 3 + 18 + 4 =
    // 25 bits against 96, so they are packed. Indices 100..107 also need three bits, but base 100
    // does not fit in them, so they go raw. A width of 16 always goes raw by the size test.
    if (raw) {
        out.writeBits(1, 2);
        for (u32 i = 0; i < count; ++i) {
            out.writeBits(indices[i], 16);
        }
        return true;
    }
    out.writeBits(0, 2);
    out.writeBits(w - 1, 4);
    out.writeBits(base, w);
    for (u32 i = 0; i < count; ++i) {
        out.writeBits(indices[i] - base, w);
    }
    return true;
}

// Returns a new[] array of count * copies indices that the caller releases with delete[]. Null
// means an empty block, with *countOut 0, or a bad one, with *countOut kBadIndexBlock; a caller
// that passes no countOut cannot tell them apart. On failure endBit stays just past the count
// field.
u16* decodeIndexStream(const BitStream& in, u32* countOut, u32 copies, u32 indexLimit, u64 startBit, u64* endBit) {
    u64 at = startBit;
    u32 count = in.readBits(at, 32);
    at += 32;
    if (endBit != nullptr) {
        *endBit = at;
    }
    u32 dummy = 0;
    u32* out = countOut != nullptr ? countOut : &dummy;
    *out = 0;
    if (count == 0) {
        return nullptr;
    }
    u32 kind = in.readBits(at, 2);
    at += 2;
    u64 readable = in.readableBits();
    u64 left = readable > at ? readable - at : 0;
    if (kind > 1) {
        logError("Mesh codec: unknown index block kind %u\n", kind);
        *out = kBadIndexBlock;
        return nullptr;
    }
    // A raw index takes 16 bits and a packed one at least 1, so a count the remaining bits cannot
    // hold is refused before anything is allocated: a million indices with 800 bits left fail
    // here.
    if ((kind == 1 ? static_cast<u64>(count) * 16 : static_cast<u64>(count)) > left) {
        logError("Mesh codec: %u indices cannot lie in the %llu bits of the block\n", count,
                 static_cast<unsigned long long>(left));
        *out = kBadIndexBlock;
        return nullptr;
    }
    if (copies == 0 || static_cast<u64>(count) * copies > indexLimit) {
        logError("Mesh codec: an index block of %u indices x %u copies passes the limit of %u\n", count, copies,
                 indexLimit);
        *out = kBadIndexBlock;
        return nullptr;
    }
    u64 total = static_cast<u64>(count) * copies;
    // The parentheses zero the array, so the room for further copies beyond the first count holds
    // zeros.
    u16* indices = new (std::nothrow) u16[total]();
    if (indices == nullptr) {
        logError("Mesh codec: cannot hold %llu indices\n", static_cast<unsigned long long>(total));
        *out = kBadIndexBlock;
        return nullptr;
    }
    if (kind == 1) {
        at = in.readBitsU16Array(at, 16, indices, count);
    } else {
        u32 w = in.readBits(at, 4) + 1;
        at += 4;
        u32 base = in.readBits(at, w);
        at += w;
        at = in.readBitsU16Array(at, w, indices, count);
        for (u32 i = 0; i < count; ++i) {
            // The offsets were read straight into the result and are turned into indices in place;
            // the cast keeps the low 16 bits of the sum.
            indices[i] = static_cast<u16>(base + indices[i]);
        }
    }
    *out = count;
    if (endBit != nullptr) {
        *endBit = at;
    }
    return indices;
}

} // namespace kelvo
