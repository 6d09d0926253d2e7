/*
 * Builds the scalar f64 blocks of the distance effects: curve-shaped gain, smoothed distance and
 * radial speed, a Doppler delay, an air-absorption shelf, a modulated short delay and a four-line
 * feedback reverb. A create function allocates zeroed or fully set state, returns null when memory
 * or its size check fails, and pairs with the matching free. Setters turn physical values into
 * derived ones such as step, gain or offset, which the step, process and tick functions then
 * apply. The power curve and the Catmull-Rom polynomial are shared between blocks. No function
 * here takes a lock, so callers must keep setters and processing of one object apart.
 */
#include "engine/audio/dsp_objects.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvo {

void powerCurveSet(PowerCurve* c, const f64 v[6]) {
    c->min = v[0] > 0.0 ? v[0] : 0.0;
    c->max = v[1] > 0.0 ? v[1] : 0.0;
    // The exponent is given as a power of two, so 0 means linear, 1 squares and -1 takes the
    // square root.
    c->exponent = std::pow(2.0, v[2]);
    c->bend = v[3];
    c->offset = v[4];
    c->scale = v[5];
}

// With exponent 1 the bend cancels out and the result is scale * |x| + offset: scale 0.5, offset 1
// and x = -4 give 3. The upper bound is tested first, so max wins if it lies below min. Since both
// bounds are at least 0, so is the result.
f64 powerCurveEvaluate(const PowerCurve* c, f64 x) {
    f64 t = std::fabs(x) - c->bend;
    f64 value = std::pow(1.0 + c->scale * t, c->exponent) - 1.0 + c->scale * c->bend + c->offset;
    if (value > c->max) {
        return c->max;
    }
    return value >= c->min ? value : c->min; // NaN lands on min
}

// Gain

GainStage* gainStageCreate(f64 input, const f64 curve[6]) {
    GainStage* g = static_cast<GainStage*>(std::malloc(sizeof(GainStage)));
    if (g == nullptr) {
        return nullptr;
    }
    powerCurveSet(&g->curve, curve);
    gainStageSetInput(g, input);
    return g;
}

void gainStageFree(GainStage* g) { std::free(g); }

// The curve cannot go below 0, so the gain does not exceed 1; a curve value of 3 gives 0.25. The
// input is kept so that a new curve can be applied without the caller passing it again.
void gainStageSetInput(GainStage* g, f64 x) {
    g->input = x;
    g->gain = 1.0 / (1.0 + powerCurveEvaluate(&g->curve, x));
}

void gainStageSetCurve(GainStage* g, const f64 curve[6]) {
    powerCurveSet(&g->curve, curve);
    gainStageSetInput(g, g->input);
}

// Tracker

namespace {

// Projects the velocity onto the line from the origin, positive when moving away: p = (3, 4, 0)
// and v = (5, 0, 0) give distance 5 and radial velocity 15 / 5 = 3.
void trackerMeasure(KinematicTracker* t, const f64 p[3], const f64 v[3]) {
    f64 len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    t->distance = len;
    // At the origin there is no direction to project on and the division would be by zero, so the
    // full speed is used.
    if (len == 0.0) {
        t->radialVelocity = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    } else {
        t->radialVelocity = (v[0] * p[0] + v[1] * p[1] + v[2] * p[2]) / len;
    }
}

// Loads the target into the slot that is not current and restarts the fade counter; the current
// slot stays untouched as the fade's starting point.
void trackerStart(KinematicTracker* t, const f64 p[3], const f64 v[3]) {
    u32 next = 1 - t->current;
    std::memcpy(t->position[next], p, sizeof(f64) * 3);
    std::memcpy(t->velocity[next], v, sizeof(f64) * 3);
    t->counter = 0;
    t->active = 1;
    t->pending = 0;
}

} // namespace

KinematicTracker* kinematicTrackerCreate(const f64 position[3], const f64 velocity[3], f64 rate, f64 seconds) {
    KinematicTracker* t = static_cast<KinematicTracker*>(std::calloc(1, sizeof(KinematicTracker)));
    if (t == nullptr) {
        return nullptr;
    }
    for (u32 s = 0; s < 2; ++s) {
        std::memcpy(t->position[s], position, sizeof(f64) * 3);
        std::memcpy(t->velocity[s], velocity, sizeof(f64) * 3);
    }
    t->dt = 1.0 / rate;
    f64 steps = seconds * rate + 0.5;
    // Rounded to whole steps: 0.01 s at 48000 gives 480. The range test also turns NaN into 0 and
    // keeps the integer conversion defined.
    u64 m = steps >= 1.0 && steps < 1e18 ? static_cast<u64>(steps) : 0;
    t->fraction = m != 0 ? 1.0 / static_cast<f64>(m) : 1.0;
    trackerMeasure(t, position, velocity);
    return t;
}

void kinematicTrackerFree(KinematicTracker* t) { std::free(t); }

// A running fade is not interrupted. The new target waits, and a later one overwrites it, so only
// the latest is taken up when the fade ends.
void kinematicTrackerSetTarget(KinematicTracker* t, const f64 position[3], const f64 velocity[3]) {
    if (t->active != 0) {
        std::memcpy(t->pendingPosition, position, sizeof(f64) * 3);
        std::memcpy(t->pendingVelocity, velocity, sizeof(f64) * 3);
        t->pending = 1;
    } else {
        trackerStart(t, position, velocity);
    }
}

void kinematicTrackerStep(KinematicTracker* t) {
    if (t->active != 0) {
        ++t->counter;
    }
    // Both slots keep moving along their own velocity, so the fade blends two moving paths, not
    // two fixed points.
    for (u32 s = 0; s < 2; ++s) {
        for (u32 i = 0; i < 3; ++i) {
            t->position[s][i] += t->dt * t->velocity[s][i];
        }
    }
    f64 a = static_cast<f64>(t->counter) * t->fraction;
    bool complete = false;
    // The test is strict: a fade of 480 steps reaches weight 1 on step 480 and completes on step
    // 481.
    if (a > 1.0) {
        a = 1.0;
        complete = true;
    }
    u32 s = t->current;
    f64 p[3];
    f64 v[3];
    for (u32 i = 0; i < 3; ++i) {
        p[i] = (1.0 - a) * t->position[s][i] + a * t->position[1 - s][i];
        v[i] = (1.0 - a) * t->velocity[s][i] + a * t->velocity[1 - s][i];
    }
    trackerMeasure(t, p, v);
    if (complete && t->active != 0) {
        t->active = 0;
        // The swap must come before a pending start, because trackerStart overwrites the slot that
        // is not current; the target just reached then becomes the next starting point.
        t->current = 1 - t->current;
        if (t->pending != 0) {
            trackerStart(t, t->pendingPosition, t->pendingVelocity);
        } else {
            // The counter keeps its final value while idle, so the weight stays 1 and later steps
            // read the slot that is not current. Without this copy the output would jump back to
            // the old path.
            u32 c = t->current;
            std::memcpy(t->position[1 - c], t->position[c], sizeof(f64) * 3);
            std::memcpy(t->velocity[1 - c], t->velocity[c], sizeof(f64) * 3);
        }
    }
}

// Catmull-Rom

f64 catmullRom(f64 pm1, f64 p0, f64 p1, f64 p2, f64 t) {
    // Cubic coefficients evaluated by Horner's rule. The curve passes through p0 at t = 0 and p1
    // at t = 1; the outer two points only set the slopes.
    f64 c1 = 0.5 * (p1 - pm1);
    f64 c2 = pm1 - 2.5 * p0 + 2.0 * p1 - 0.5 * p2;
    f64 c3 = 0.5 * (3.0 * (p0 - p1) + p2 - pm1);
    return ((c3 * t + c2) * t + c1) * t + p0;
}

// Reads a ring at a fractional position. With n = 8 and r = 7.25 it blends cells 6, 7, 0 and 1 at
// t = 0.25. The single add or subtract covers the usual wrap and leaves the modulo for positions
// further out.
f64 catmullRomRead(const f64* buffer, i64 n, f64 r) {
    f64 whole = std::floor(r);
    i64 i = static_cast<i64>(whole);
    f64 t = r - whole;
    auto wrap = [n](i64 k) {
        if (k < 0) {
            k += n;
        } else if (k >= n) {
            k -= n;
        }
        // A position more than one length off never reads outside.
        return k >= 0 && k < n ? k : ((k % n) + n) % n;
    };
    return catmullRom(buffer[wrap(i - 1)], buffer[wrap(i)], buffer[wrap(i + 1)], buffer[wrap(i + 2)], t);
}

// Doppler

DopplerDelay* dopplerDelayCreate(f64 maxDistance, f64 c, f64 rate, const f64 distanceCurve[6],
                                 const f64 velocityCurve[6]) {
    f64 n = maxDistance / c * rate + 0.5;
    // Written as a negated comparison so that NaN is refused too.
    if (!(n >= 1.0) || n > 1e9) {
        return nullptr;
    }
    DopplerDelay* d = static_cast<DopplerDelay*>(std::calloc(1, sizeof(DopplerDelay)));
    if (d == nullptr) {
        return nullptr;
    }
    d->size = static_cast<u64>(static_cast<i64>(n));
    d->buffer = static_cast<f64*>(std::calloc(d->size, sizeof(f64)));
    if (d->buffer == nullptr) {
        std::free(d);
        return nullptr;
    }
    d->speedOfSound = c;
    d->rate = rate;
    d->gain = 1.0;
    powerCurveSet(&d->distanceCurve, distanceCurve);
    powerCurveSet(&d->velocityCurve, velocityCurve);
    return d;
}

void dopplerDelayFree(DopplerDelay* d) {
    if (d != nullptr) {
        std::free(d->buffer);
        std::free(d);
    }
}

// Turns distance into a delay in samples, split into whole part k and a fraction. The delay is
// held from 1 to below the ring size, so the write index cannot lap the read index.
void dopplerDelayUpdate(DopplerDelay* d, f64 distance, f64 velocity) {
    d->lastDistance = distance;
    d->lastVelocity = velocity;
    // Evaluated to stay current; nothing shapes the delay or gain with them yet.
    (void)powerCurveEvaluate(&d->distanceCurve, distance);
    (void)powerCurveEvaluate(&d->velocityCurve, velocity);
    f64 n = static_cast<f64>(d->size);
    f64 delay = distance / d->speedOfSound * d->rate;
    if (delay >= n) {
        delay = n - 1.0;
    }
    // Also catches NaN, which would make the integer conversion below undefined.
    if (!(delay >= 1.0)) {
        delay = 1.0;
    }
    i64 k = static_cast<i64>(delay);
    d->fraction = delay - static_cast<f64>(k);
    // When the delay grows, the write index jumps ahead and the skipped cells would play as
    // silence. They are filled with an earlier input instead: moving from offset 100 to 104 fills
    // 100 to 103. When it shrinks the loop does not run, and new writes replace samples not yet
    // played.
    for (i64 j = d->previousOffset; j <= k - 2; ++j) {
        d->buffer[(static_cast<u64>(j) + d->readIndex) % d->size] = d->h1;
    }
    // The offset is k - 1 because dopplerDelayProcess interpolates from the previous input, which
    // already supplies one sample of delay.
    d->previousOffset = k - 1;
    d->writeIndex = (d->readIndex + static_cast<u64>(k - 1)) % d->size;
    f64 denominator = d->speedOfSound + velocity;
    // With c = 343, a velocity of 343 away halves the gain, while approaching raises it above 1.
    // Near zero the division is replaced by a large finite value.
    d->gain = std::fabs(denominator) < 1e-8 ? static_cast<f64>(FLT_MAX) : std::fabs(d->speedOfSound / denominator);
}

void dopplerDelaySetDistanceCurve(DopplerDelay* d, const f64 curve[6]) {
    powerCurveSet(&d->distanceCurve, curve);
    dopplerDelayUpdate(d, d->lastDistance, d->lastVelocity);
}

void dopplerDelaySetVelocityCurve(DopplerDelay* d, const f64 curve[6]) {
    powerCurveSet(&d->velocityCurve, curve);
    dopplerDelayUpdate(d, d->lastDistance, d->lastVelocity);
}

f64 dopplerDelayProcess(DopplerDelay* d, f64 s) {
    f64 x = d->gain * s;
    // At fraction 0 this yields h0, the previous input, and it moves towards the older h1 as the
    // fraction grows. The write comes before the read because at a delay of 1 both indices name
    // the same cell.
    d->buffer[d->writeIndex] = catmullRom(x, d->h0, d->h1, d->h2, d->fraction);
    d->h2 = d->h1;
    d->h1 = d->h0;
    d->h0 = x;
    f64 out = d->buffer[d->readIndex];
    // Cleared once played, so old sound does not return when the read index comes round again.
    d->buffer[d->readIndex] = 0.0;
    d->readIndex = d->readIndex + 1 == d->size ? 0 : d->readIndex + 1;
    d->writeIndex = d->writeIndex + 1 == d->size ? 0 : d->writeIndex + 1;
    return out;
}

// Air absorption

namespace {

// Second-order high shelf with unity gain at DC and the given linear gain at half the sample rate.
// The corner is a third of the rate, so w0 is the same at every rate. A gain of 1 makes numerator
// and denominator equal, which passes the signal unchanged.
void designHighShelf(Biquad* q, f64 rate, f64 gain) {
    const f64 pi = 3.14159265358979323846;
    f64 a = std::sqrt(gain);
    f64 w0 = 2.0 * pi * (rate / 3.0) / rate;
    f64 cw = std::cos(w0);
    f64 slope = 2.0 / 3.0;
    f64 alpha = std::sin(w0) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
    f64 sa = 2.0 * std::sqrt(a) * alpha;
    f64 a0 = (a + 1.0) - (a - 1.0) * cw + sa;
    q->b0 = a * ((a + 1.0) + (a - 1.0) * cw + sa) / a0;
    q->b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cw) / a0;
    q->b2 = a * ((a + 1.0) + (a - 1.0) * cw - sa) / a0;
    q->a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cw) / a0;
    q->a2 = ((a + 1.0) - (a - 1.0) * cw - sa) / a0;
}

} // namespace

ViscosityFilter* viscosityFilterCreate(f64 viscosity, f64 density, f64 c, f64 rate, const f64 curve[6]) {
    ViscosityFilter* v = static_cast<ViscosityFilter*>(std::calloc(1, sizeof(ViscosityFilter)));
    if (v == nullptr) {
        return nullptr;
    }
    v->rate = rate;
    v->k = 2.0 * viscosity / (3.0 * density * c * c * c);
    // With the other coefficients zero this is a pass-through, matching a last curve value of 0
    // until a design replaces it.
    v->shelf.b0 = 1.0;
    powerCurveSet(&v->curve, curve);
    // Log gain at half the sample rate per unit of curve value; it is negative for positive
    // constants, so larger curve values darken the sound.
    v->e = -(rate / 2.0) * (rate / 2.0) * v->k;
    v->lastCurveValue = 0.0;
    viscosityFilterUpdate(v, 0.0);
    return v;
}

void viscosityFilterFree(ViscosityFilter* v) { std::free(v); }

void viscosityFilterUpdate(ViscosityFilter* v, f64 distance) {
    v->lastDistance = distance;
    f64 value = powerCurveEvaluate(&v->curve, distance);
    if (std::fabs(value - v->lastCurveValue) > 1e-5) {
        f64 g = std::exp(value * v->e);
        // A very negative exponent underflows to 0, and the design divides by the root of the
        // gain. The previous coefficients stay in place in that case.
        if (g > 0.0 && std::isfinite(g)) {
            designHighShelf(&v->shelf, v->rate, g);
            ++v->designs;
        }
    }
    v->lastCurveValue = value;
}

void viscosityFilterSetCurve(ViscosityFilter* v, const f64 curve[6]) {
    powerCurveSet(&v->curve, curve);
    viscosityFilterUpdate(v, v->lastDistance);
}

// Phase

PhaseDelay* phaseDelayCreate(u32 framesPerBlock, f64 maxDelayMs, f64 rate) {
    (void)framesPerBlock;
    f64 n = std::ceil(maxDelayMs * rate / 1000.0) + 1.0;
    // Four cells are the least that cubic interpolation needs to read distinct neighbours.
    if (!(n >= 4.0) || n > 1e8) {
        return nullptr;
    }
    PhaseDelay* p = static_cast<PhaseDelay*>(std::calloc(1, sizeof(PhaseDelay)));
    if (p == nullptr) {
        return nullptr;
    }
    p->size = static_cast<i64>(n);
    p->buffer = static_cast<f64*>(std::calloc(static_cast<size_t>(p->size), sizeof(f64)));
    if (p->buffer == nullptr) {
        std::free(p);
        return nullptr;
    }
    p->rate = rate;
    p->maxDelayMs = maxDelayMs;
    p->rampLength = rate * 0.25;
    // The counter starts at the end of the quarter-second ramp: at 48000 both are 12000, so
    // nothing glides until a delay is set.
    p->rampCounter = static_cast<i64>(rate * 0.25);
    // One full length is the same ring cell as 0, where writing starts, so the initial delay is
    // zero.
    p->readPosition = static_cast<f64>(p->size);
    return p;
}

void phaseDelayFree(PhaseDelay* p) {
    if (p != nullptr) {
        std::free(p->buffer);
        std::free(p);
    }
}

// Glides from the delay in force, even in mid-ramp, to avoid a jump. At 48000, going from 0 to 10
// ms is 480 samples over 12000 calls, or 0.04 per call.
void phaseDelaySetDelay(PhaseDelay* p, f64 ms) {
    p->target = ms * p->rate / 1000.0;
    p->step = (p->target - p->current) / p->rampLength;
    p->rampCounter = 0;
}

void phaseDelaySetWet(PhaseDelay* p, f64 wet) { p->wet = wet > 0.0 ? (wet < 1.0 ? wet : 1.0) : 0.0; }

f64 phaseDelayProcess(PhaseDelay* p, f64 s) {
    f64 n = static_cast<f64>(p->size);
    // During a ramp the read position is derived afresh from the write index. Afterwards both
    // advance by one per call, which holds the delay steady.
    if (static_cast<f64>(p->rampCounter) < p->rampLength) {
        p->current += p->step;
        p->readPosition = static_cast<f64>(p->writeIndex) - p->current;
        if (p->readPosition < 0.0) {
            p->readPosition += n;
        }
        ++p->rampCounter;
    }
    // Stored before the read so that a zero delay picks up the current sample.
    p->buffer[p->writeIndex] = s;
    f64 y = catmullRomRead(p->buffer, p->size, p->readPosition);
    p->readPosition += 1.0;
    if (p->readPosition >= n) {
        p->readPosition -= n;
    }
    p->writeIndex = p->writeIndex + 1 == static_cast<u64>(p->size) ? 0 : p->writeIndex + 1;
    return s + p->wet * y;
}

// Delay line and matrix

DelayLine* delayLineCreate(u64 length) {
    DelayLine* d = static_cast<DelayLine*>(std::calloc(1, sizeof(DelayLine)));
    if (d == nullptr) {
        return nullptr;
    }
    // The extra cell keeps the read start, cell 1, apart from cell 0: a length of 2027 gives 2028
    // cells, and a reader stepping by one gets to cell 0 after 2027 steps.
    d->size = length + 1;
    d->buffer = static_cast<f64*>(std::calloc(d->size, sizeof(f64)));
    if (d->buffer == nullptr) {
        std::free(d);
        return nullptr;
    }
    d->readIndex = d->size > 1 ? 1 : 0;
    return d;
}

void delayLineFree(DelayLine* d) {
    if (d != nullptr) {
        std::free(d->buffer);
        std::free(d);
    }
}

sqrMatrix* sqrMatrixCreate(i32 n) {
    // The upper limit also keeps n * n within i32 for the loop in sqrMatrixScale.
    if (n <= 0 || n > 4096) {
        return nullptr;
    }
    sqrMatrix* m = static_cast<sqrMatrix*>(std::malloc(sizeof(sqrMatrix)));
    if (m == nullptr) {
        return nullptr;
    }
    m->n = n;
    m->values = static_cast<f64*>(std::calloc(static_cast<size_t>(n) * static_cast<size_t>(n), sizeof(f64)));
    if (m->values == nullptr) {
        std::free(m);
        return nullptr;
    }
    return m;
}

void sqrMatrixFree(sqrMatrix* m) {
    if (m != nullptr) {
        std::free(m->values);
        std::free(m);
    }
}

void sqrMatrixIdentity(sqrMatrix* m) {
    for (i32 r = 0; r < m->n; ++r) {
        for (i32 c = 0; c < m->n; ++c) {
            sqrMatrixSet(m, r, c, r == c ? 1.0 : 0.0);
        }
    }
}

void sqrMatrixScale(sqrMatrix* m, f64 factor) {
    for (i32 i = 0; i < m->n * m->n; ++i) {
        m->values[i] *= factor;
    }
}

void sqrMatrixPrint(const sqrMatrix* m) {
    std::fputs("\n-------------------\n", stdout);
    for (i32 r = 0; r < m->n; ++r) {
        for (i32 c = 0; c < m->n; ++c) {
            std::printf("%6.3lf   ", sqrMatrixGet(m, r, c));
        }
        std::fputs("\n\n", stdout);
    }
    std::fputs("-------------------\n", stdout);
}

// Feedback delay network

FdnReverb* fdnReverbCreate(f64 decaySeconds, f64 rate) {
    static const u64 kLengths[kFdnLines] = {2027, 2049, 1453, 1559};
    static const f64 kRows[kFdnLines][kFdnLines] = {{0, 1, 1, 0}, {-1, 0, 0, -1}, {1, 0, 0, -1}, {0, 1, -1, 0}};
    FdnReverb* r = static_cast<FdnReverb*>(std::calloc(1, sizeof(FdnReverb)));
    if (r == nullptr) {
        return nullptr;
    }
    r->n = kFdnLines;
    r->rate = rate;
    for (i32 i = 0; i < kFdnLines; ++i) {
        r->lengths[i] = kLengths[i];
        r->lines[i] = delayLineCreate(kLengths[i]);
        if (r->lines[i] == nullptr) {
            // The zeroed object can be freed half built, since the line and matrix frees accept
            // null.
            fdnReverbFree(r);
            return nullptr;
        }
        std::printf("filter %d delay time = %d\n", i, static_cast<int>(kLengths[i]));
    }
    r->matrix = sqrMatrixCreate(kFdnLines);
    if (r->matrix == nullptr) {
        fdnReverbFree(r);
        return nullptr;
    }
    for (i32 row = 0; row < kFdnLines; ++row) {
        for (i32 c = 0; c < kFdnLines; ++c) {
            sqrMatrixSet(r->matrix, row, c, kRows[row][c]);
        }
    }
    // Each row holds two entries of size 1 and the rows are mutually orthogonal, so scaling by 1 /
    // sqrt(2) makes the matrix preserve energy. Decay then comes from the line gains alone.
    sqrMatrixScale(r->matrix, 0.7071067811865475);
    sqrMatrixPrint(r->matrix);
    std::fflush(stdout);
    // Needs the line lengths, count and rate, so it comes after they are set.
    fdnReverbSetDecay(r, decaySeconds);
    return r;
}

void fdnReverbFree(FdnReverb* r) {
    if (r == nullptr) {
        return;
    }
    for (i32 i = 0; i < kFdnLines; ++i) {
        delayLineFree(r->lines[i]);
    }
    sqrMatrixFree(r->matrix);
    std::free(r);
}

void fdnReverbSetDecay(FdnReverb* r, f64 seconds) {
    // A non-finite decay would poison the loop gains for good.
    if (std::isnan(seconds) || std::isinf(seconds)) {
        return;
    }
    f64 t = seconds > 0.0 ? seconds : 0.0;
    r->decay = t;
    for (i32 i = 0; i < r->n; ++i) {
        // Chosen so that the loop falls by 60 dB in the decay time, whatever the line length: 2027
        // samples at 48000 and 2 s give 10^-0.0633, about 0.864 per pass. Zero seconds means no
        // feedback and avoids the division.
        r->gains[i] = t > 0.0 ? std::pow(10.0, -3.0 * static_cast<f64>(r->lengths[i]) / (r->rate * t)) : 0.0;
    }
}

f64 fdnReverbTick(FdnReverb* r, f64 x) {
    for (i32 i = 0; i < kFdnLines; ++i) {
        r->outputs[i] = delayLineRead(r->lines[i]);
    }
    f64 out = 0.0;
    const f64* m = r->matrix->values;
    for (i32 row = 0; row < kFdnLines; ++row) {
        f64 y = 0.0;
        for (i32 c = 0; c < kFdnLines; ++c) {
            y += m[row * kFdnLines + c] * r->outputs[c];
        }
        out += y;
        r->feedback[row] = y * r->gains[row];
    }
    for (i32 i = 0; i < kFdnLines; ++i) {
        delayLineWrite(r->lines[i], x, r->feedback[i]);
    }
    return out;
}

} // namespace kelvo
