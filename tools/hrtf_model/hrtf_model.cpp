/*
 * Computes filter records for a two-ear model of delay and gain, and serialises them. For each
 * direction, ears gives the far ear's delay and gain, sections factors the resulting polynomial
 * into second-order filters, and modelRecord packs the two outputs into one flat float array.
 * speakerRecords and gridRecords choose the directions, and fileBytes flattens their records for
 * writeFile.
 */
#include "hrtf_model.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

namespace kelvo::hrtf {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kEarSpacing = 2.0 * 0.0875; // metres
constexpr double kSpeedOfSound = 343.0;

// Sets b0 to 1 and the rest to 0, so a section hands its input on unchanged. Shorter filters can
// then fill all six sections.
void passThrough(float out[kSections][5]) {
    for (int i = 0; i < kSections; ++i) {
        out[i][0] = 1.0f;
        out[i][1] = out[i][2] = out[i][3] = out[i][4] = 0.0f;
    }
}
} // namespace

Ears ears(double azimuth, double elevation, double rate) {
    Ears e;
    e.s = std::cos(elevation * kPi / 180.0) * std::sin(azimuth * kPi / 180.0);
    double a = std::fabs(e.s);
    // For azimuth 45 and elevation 45, s is 0.5, so at 48000 Hz the delay is 0.175 x 0.5 / 343 x
    // 48000 = 12.2, rounded to 12.
    e.delay = static_cast<int>(std::lround(kEarSpacing * a / kSpeedOfSound * rate));
    // The polynomial has as many roots as the delay has samples and a section holds two, so 12 is
    // the most that kSections can take. sections relies on this cap and does not check k itself.
    if (e.delay > 12) {
        e.delay = 12;
    }
    e.gain = std::pow(10.0, -a / 2.0);
    e.leftNear = e.s >= 0.0;
    return e;
}

void sections(double c, int k, float out[kSections][5]) {
    passThrough(out);
    if (k <= 0 || c == 0.0) {
        return;
    }
    // Roots of z^k = -c: radius |c|^(1/k), angles (arg(-c) + 2 pi m) / k.
    const double r = std::pow(std::fabs(c), 1.0 / k);
    // The argument of -c: 0 when c is negative, pi when it is positive.
    const double base = -c > 0.0 ? 0.0 : kPi;
    int section = 0;
    std::vector<double> reals;
    for (int m = 0; m < k; ++m) {
        double phi = (base + 2.0 * kPi * m) / k;
        double im = std::sin(phi);
        // sin(pi) is not exactly zero in floating point, hence the tolerance. For k up to 12 the
        // sine of a complex root is at least 0.25 in size, so none is mistaken for real. Roots
        // with a negative sine are skipped, as their conjugates already cover them.
        if (std::fabs(im) < 1e-12) {
            reals.push_back(r * std::cos(phi));
        } else if (im > 0.0) {
            // A conjugate pair: 1 - 2 r cos(phi) z^-1 + r^2 z^-2.
            out[section][0] = 1.0f;
            out[section][1] = static_cast<float>(-2.0 * r * std::cos(phi));
            out[section][2] = static_cast<float>(r * r);
            ++section;
        }
    }
    // Two real roots must share a section: k = 12 with negative c gives five pairs and two real
    // roots, exactly six sections. An odd k leaves one real root, stored as a first-order section.
    if (reals.size() == 2) {
        out[section][1] = static_cast<float>(-(reals[0] + reals[1]));
        out[section][2] = static_cast<float>(reals[0] * reals[1]);
    } else if (reals.size() == 1) {
        out[section][1] = static_cast<float>(-reals[0]);
    }
}

// Layout of v: azimuth, elevation, a delay of 0, then output A's gain at 3 with its 30
// coefficients from 4, and output B's gain at 34 with its coefficients from 35.
Record modelRecord(double azimuth, double elevation, double rate) {
    Record rec;
    Ears e = ears(azimuth, elevation, rate);
    rec.v[0] = static_cast<float>(azimuth);
    rec.v[1] = static_cast<float>(elevation);
    rec.v[2] = 0.0f;
    float a[kSections][5];
    float b[kSections][5];
    // Without a delay 1 + g z^-k is just the number 1 + g, so it goes into the gain. Straight
    // ahead g is 1, giving gains of 2 and 0.
    if (e.delay == 0) {
        passThrough(a);
        passThrough(b);
        rec.v[3] = static_cast<float>(1.0 + e.gain);
        rec.v[34] = static_cast<float>((e.leftNear ? 1.0 : -1.0) * (1.0 - e.gain));
    } else {
        sections(e.gain, e.delay, a);
        sections(-e.gain, e.delay, b);
        rec.v[3] = 1.0f;
        // Output B is left minus right, so its sign flips when the right ear is the near one.
        rec.v[34] = e.leftNear ? 1.0f : -1.0f;
    }
    std::memcpy(&rec.v[4], a, sizeof(a));
    std::memcpy(&rec.v[35], b, sizeof(b));
    return rec;
}

Record identityRecord(double azimuth, double elevation) {
    Record rec;
    rec.v[0] = static_cast<float>(azimuth);
    rec.v[1] = static_cast<float>(elevation);
    rec.v[3] = 1.0f;
    rec.v[34] = 1.0f;
    float p[kSections][5];
    passThrough(p);
    std::memcpy(&rec.v[4], p, sizeof(p));
    std::memcpy(&rec.v[35], p, sizeof(p));
    return rec;
}

std::vector<Record> speakerRecords(double rate, bool identity) {
    const double dirs[4][2] = {{45, -45}, {45, 45}, {135, -45}, {135, 45}};
    std::vector<Record> out;
    for (const auto& d : dirs) {
        out.push_back(identity ? identityRecord(d[0], d[1]) : modelRecord(d[0], d[1], rate));
    }
    return out;
}

std::vector<Record> gridRecords(double step, double rate, bool identity) {
    std::vector<Record> out;
    // Written as a negation so that a NaN step is rejected too.
    if (!(step > 0.0) || step > 360.0) {
        return out;
    }
    // The small addend keeps a quotient that lands just below a whole number from losing its last
    // step. Step 45 gives na = 8 and ne = 4, so 9 x 5 = 45 records.
    int na = static_cast<int>(std::floor(360.0 / step + 1e-9));
    int ne = static_cast<int>(std::floor(180.0 / step + 1e-9));
    for (int i = 0; i <= na; ++i) {
        for (int j = 0; j <= ne; ++j) {
            double a = -180.0 + i * step;
            double e = -90.0 + j * step;
            out.push_back(identity ? identityRecord(a, e) : modelRecord(a, e, rate));
        }
    }
    return out;
}

// Each record takes 65 x 4 = 260 bytes, little-endian. Without magic the flag is left out as well.
std::string fileBytes(const std::vector<Record>& records, bool magic, uint32_t flag) {
    std::string out;
    if (magic) {
        out.append("HRTF", 4);
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((flag >> (8 * i)) & 0xFF));
        }
    }
    for (const Record& r : records) {
        for (float f : r.v) {
            uint32_t u = 0;
            std::memcpy(&u, &f, 4);
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
            }
        }
    }
    return out;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

} // namespace kelvo::hrtf
