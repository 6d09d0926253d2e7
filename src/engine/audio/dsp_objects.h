/*
 * Holds the state of small signal objects as plain structs, with separate calls to create them,
 * change their controls and run one sample. The steps short enough to inline live here: a gain
 * multiply, a biquad tick, a delay-line read and write, and matrix element access. These inline
 * functions check neither pointers nor indices, so a failed create must be caught before the first
 * sample.
 */
#pragma once
// Small C-style signal objects behind the motion and reverb effects: each is
// created with malloc (null when memory runs out), freed with free (null is
// accepted), and computes in double precision.

#include "engine/core/types.h"

namespace kelvo {

struct PowerCurve {
    f64 min;
    f64 max;
    f64 exponent;
    f64 bend;
    f64 offset;
    f64 scale;
};
// values: min, max, weight, bend, offset, scale.
void powerCurveSet(PowerCurve* c, const f64 values[6]);
f64 powerCurveEvaluate(const PowerCurve* c, f64 x);

struct GainStage {
    f64 input;
    f64 gain;
    PowerCurve curve;
};
GainStage* gainStageCreate(f64 input, const f64 curve[6]);
void gainStageFree(GainStage* g);
void gainStageSetInput(GainStage* g, f64 x);
void gainStageSetCurve(GainStage* g, const f64 curve[6]);
// The gain is a stored number, so a sample costs one multiply and the curve is not consulted here.
inline f64 gainStageApply(const GainStage* g, f64 s) { return s * g->gain; }

struct KinematicTracker {
    f64 position[2][3];
    f64 velocity[2][3];
    u32 current;
    f64 pendingPosition[3];
    f64 pendingVelocity[3];
    u32 pending;
    u32 active;
    u64 counter;
    f64 dt;
    f64 fraction;
    f64 distance;
    f64 radialVelocity;
};
KinematicTracker* kinematicTrackerCreate(const f64 position[3], const f64 velocity[3], f64 rate, f64 transitionSeconds);
void kinematicTrackerFree(KinematicTracker* t);
void kinematicTrackerSetTarget(KinematicTracker* t, const f64 position[3], const f64 velocity[3]);
void kinematicTrackerStep(KinematicTracker* t);

// Catmull-Rom through p0..p1 at t, with the outer points pm1 and p2.
f64 catmullRom(f64 pm1, f64 p0, f64 p1, f64 p2, f64 t);
// The circular buffer of n values read at position r.
f64 catmullRomRead(const f64* buffer, i64 n, f64 r);

struct DopplerDelay {
    f64* buffer;
    u64 size;
    u64 writeIndex;
    u64 readIndex;
    i64 previousOffset;
    f64 fraction;
    f64 h0, h1, h2;
    f64 speedOfSound;
    f64 rate;
    f64 gain;
    PowerCurve distanceCurve;
    PowerCurve velocityCurve;
    f64 lastDistance;
    f64 lastVelocity;
};
DopplerDelay* dopplerDelayCreate(f64 maxDistance, f64 speedOfSound, f64 rate, const f64 distanceCurve[6],
                                 const f64 velocityCurve[6]);
void dopplerDelayFree(DopplerDelay* d);
void dopplerDelayUpdate(DopplerDelay* d, f64 distance, f64 velocity);
void dopplerDelaySetDistanceCurve(DopplerDelay* d, const f64 curve[6]);
void dopplerDelaySetVelocityCurve(DopplerDelay* d, const f64 curve[6]);
f64 dopplerDelayProcess(DopplerDelay* d, f64 s);

// A second-order section whose a0 is taken as 1, so coefficients designed with another a0 must be
// divided by it before they are stored. x1 and x2 are the last two inputs, y1 and y2 the last two
// outputs, so each signal needs a Biquad of its own.
struct Biquad {
    f64 b0, b1, b2, a1, a2;
    f64 x1, x2, y1, y2;
};
// Direct form I, with the feedback terms subtracted. With b0 = 1, a1 = -0.5 and the rest 0, an
// input of 1, 0, 0 gives 1, 0.5, 0.25.
inline f64 biquadTick(Biquad* q, f64 x) {
    f64 y = q->b0 * x + q->b1 * q->x1 + q->b2 * q->x2 - q->a1 * q->y1 - q->a2 * q->y2;
    // The older value must move first: setting x1 before x2 would leave the new input in both.
    q->x2 = q->x1;
    q->x1 = x;
    q->y2 = q->y1;
    q->y1 = y;
    return y;
}

struct ViscosityFilter {
    f64 rate;
    f64 lastCurveValue;
    f64 k;
    f64 e;
    Biquad shelf;
    PowerCurve curve;
    f64 lastDistance;
    u64 designs; // how often the shelf was redesigned
};
ViscosityFilter* viscosityFilterCreate(f64 viscosity, f64 density, f64 speedOfSound, f64 rate, const f64 curve[6]);
void viscosityFilterFree(ViscosityFilter* v);
void viscosityFilterUpdate(ViscosityFilter* v, f64 distance);
void viscosityFilterSetCurve(ViscosityFilter* v, const f64 curve[6]);
inline f64 viscosityFilterProcess(ViscosityFilter* v, f64 s) { return biquadTick(&v->shelf, s); }

struct PhaseDelay {
    f64* buffer;
    i64 size;
    u64 writeIndex;
    f64 rate;
    i64 rampCounter;
    f64 current;
    f64 target;
    f64 readPosition;
    f64 maxDelayMs;
    f64 wet;
    f64 rampLength;
    f64 step;
};
PhaseDelay* phaseDelayCreate(u32 framesPerBlock, f64 maxDelayMs, f64 rate);
void phaseDelayFree(PhaseDelay* p);
void phaseDelaySetDelay(PhaseDelay* p, f64 ms);
void phaseDelaySetWet(PhaseDelay* p, f64 wet);
f64 phaseDelayProcess(PhaseDelay* p, f64 s);

struct DelayLine {
    f64* buffer;
    u64 size;
    u64 writeIndex;
    u64 readIndex;
    f64 last;
};
DelayLine* delayLineCreate(u64 length);
void delayLineFree(DelayLine* d);
// Does not move the index, so reading again before a write returns the same value. When both
// indices are equal this is the value written size writes ago, which is why the read must come
// before the write of the same tick.
inline f64 delayLineRead(DelayLine* d) {
    d->last = d->buffer[d->readIndex];
    return d->last;
}
inline void delayLineWrite(DelayLine* d, f64 in, f64 feedback) {
    d->buffer[d->writeIndex] = in + feedback;
    // Both indices step together, so their distance, which is the delay, stays fixed. Each must
    // start below size, as only an exact hit on size wraps: with size 4, index 3 is followed by 0.
    d->writeIndex = d->writeIndex + 1 == d->size ? 0 : d->writeIndex + 1;
    d->readIndex = d->readIndex + 1 == d->size ? 0 : d->readIndex + 1;
}

struct sqrMatrix {
    i32 n;
    f64* values; // n rows of n
};
sqrMatrix* sqrMatrixCreate(i32 n);
void sqrMatrixFree(sqrMatrix* m);
void sqrMatrixIdentity(sqrMatrix* m);
void sqrMatrixScale(sqrMatrix* m, f64 factor);
// Row-major: with n = 4, row 2 and column 1 is values[9]. Neither r nor c is checked against n.
inline f64 sqrMatrixGet(const sqrMatrix* m, i32 r, i32 c) { return m->values[r * m->n + c]; }
inline void sqrMatrixSet(sqrMatrix* m, i32 r, i32 c, f64 v) { m->values[r * m->n + c] = v; }
void sqrMatrixPrint(const sqrMatrix* m);

constexpr i32 kFdnLines = 4;
struct FdnReverb {
    sqrMatrix* matrix;
    DelayLine* lines[kFdnLines];
    u64 lengths[kFdnLines];
    f64 outputs[kFdnLines];
    f64 feedback[kFdnLines];
    f64 gains[kFdnLines];
    i32 n;
    f64 rate;
    f64 decay;
};
FdnReverb* fdnReverbCreate(f64 decaySeconds, f64 rate);
void fdnReverbFree(FdnReverb* r);
void fdnReverbSetDecay(FdnReverb* r, f64 seconds);
f64 fdnReverbTick(FdnReverb* r, f64 x);

} // namespace kelvo
