#pragma once
// A simple head model that writes HRTF data files: for a direction of
// azimuth (degrees, positive to the listener's left) and elevation, the
// lateral sine s = cos(elevation) × sin(azimuth); the near ear hears the
// sound as it is, the far ear k samples later and scaled by g, with
// k = round(2 × 0.0875 × |s| / 343 × rate) (at most 12) and g = 10^(-|s| / 2).
// Output A is the ears' sum 1 + g z^-k, output B their difference left minus
// right, ±(1 - g z^-k), each written as the exact product of the sections of
// its roots. No measured head data: only this model.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::hrtf {

constexpr int kRecordFloats = 65;
constexpr int kSections = 6;

struct Record {
    float v[kRecordFloats] = {};
};

struct Ears {
    double s = 0.0;     // lateral sine
    int delay = 0;      // far ear's delay in samples
    double gain = 1.0;  // far ear's gain
    bool leftNear = true;
};

Ears ears(double azimuth, double elevation, double rate);

// Sections (b0, b1, b2, a1, a2) of 1 + c z^-k, k <= 12, unused ones pass-through.
void sections(double c, int k, float out[kSections][5]);

// The model's record for a direction; identity: gain 1, pass-through
// sections on both outputs, no delay.
Record modelRecord(double azimuth, double elevation, double rate);
Record identityRecord(double azimuth, double elevation);

// The engine's four speaker directions (45, ±45), (135, ±45).
std::vector<Record> speakerRecords(double rate, bool identity = false);
// A record every step degrees: azimuth -180 to 180, elevation -90 to 90.
std::vector<Record> gridRecords(double step, double rate, bool identity = false);

// The file's bytes: with magic, "HRTF" and the flag first.
std::string fileBytes(const std::vector<Record>& records, bool magic = true, uint32_t flag = 1);
bool writeFile(const std::string& path, const std::string& bytes);

} // namespace kelvo::hrtf
