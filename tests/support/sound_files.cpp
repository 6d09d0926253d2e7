/*
 * Builds and reads the sound data the audio tests compare against. makeWav assembles a WAV image
 * in memory from little-endian fields and chunk, and wavData walks such an image back to its
 * samples. decodeWithTremor runs an Ogg file through the Tremor library to obtain reference PCM,
 * while copyFixture places a prepared file where a test needs it.
 */
#include "support/sound_files.h"

#include <tremor/ivorbisfile.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvo::test {

namespace {

std::string le32(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}
std::string le16(u16 v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
u32 rd32(const std::string& s, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to u8 matters where char is signed: a byte such as 0xFF would otherwise extend
        // to 0xFFFFFFFF and overwrite the higher bytes already in v.
        v = v << 8 | static_cast<u8>(s[at + i]);
    }
    return v;
}

} // namespace

std::string soundFixture(const char* name) { return std::string(KELVO_SOUND_FIXTURES) + "/" + name; }

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool copyFixture(const char* name, const std::string& to) {
    std::string bytes = readWhole(soundFixture(name));
    // A missing file and an empty one look the same here, so both count as failure.
    if (bytes.empty()) {
        return false;
    }
    size_t slash = to.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = to.substr(0, slash);
        std::string cmd = "mkdir -p '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
            return false;
        }
    }
    std::ofstream out(to, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

std::string chunk(const char* id, const std::string& body) { return std::string(id, 4) + le32(static_cast<u32>(body.size())) + body; }

std::string makeWav(const WavSpec& w) {
    u16 align = w.blockAlign >= 0 ? static_cast<u16>(w.blockAlign) : static_cast<u16>(w.channels * w.bits / 8);
    std::string fmt = le16(w.extensible ? 0xFFFE : w.tag) + le16(w.channels) + le32(w.rate) +
                      le32(w.rate * align) + le16(align) + le16(w.bits);
    if (w.extensible) {
        static const u8 guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // 22 counts the bytes that follow it: 2 valid bits, 4 channel mask, 2 tag and 14 GUID
        // tail. With the 16 base bytes and this 2-byte field, the chunk body is 40 bytes. The real
        // tag moves here because the leading one is 0xFFFE.
        fmt += le16(22) + le16(w.bits) + le32(w.channels == 4 ? 0x33 : 0x3) + le16(w.tag) +
               std::string(reinterpret_cast<const char*>(guidTail), 14);
    }
    std::string body = "WAVE" + w.before + chunk("fmt ", fmt) + chunk("data", w.data) + w.after;
    // The delta changes the declared size alone, not the bytes, so a test can make a header that
    // disagrees with its file.
    return "RIFF" + le32(static_cast<u32>(body.size() + w.riffSizeDelta)) + body;
}

std::string rampBytes(u32 samples, u32 step) {
    std::string s;
    for (u32 i = 0; i < samples; ++i) {
        // The cast wraps the ramp: with step 7, sample 9363 is 65541, stored as 5.
        s += le16(static_cast<u16>(i * step));
    }
    return s;
}

std::string wavData(const std::string& wav) {
    // 12 skips "RIFF", the size and "WAVE".
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        u32 size = rd32(wav, at + 4);
        if (wav.compare(at, 4, "data") == 0) {
            return wav.substr(at + 8, size);
        }
        at += 8 + size;
    }
    return std::string();
}

VorbisPcm decodeWithTremor(const std::string& path, i64 fromFrame) {
    VorbisPcm pcm;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return pcm;
    }
    OggVorbis_File vf;
    if (ov_open(f, &vf, nullptr, 0) != 0) {
        // ov_open takes over the file only when it succeeds, so a failed open must close it here.
        // frames stays at -1.
        std::fclose(f);
        return pcm;
    }
    vorbis_info* vi = ov_info(&vf, -1);
    pcm.channels = static_cast<u32>(vi->channels);
    pcm.rate = static_cast<u32>(vi->rate);
    pcm.frames = ov_pcm_total(&vf, -1);
    if (fromFrame == 0 || ov_pcm_seek(&vf, fromFrame) == 0) {
        char buf[4096];
        int section = 0;
        long n;
        // 0 is the end of the stream and a negative value an error; both end the loop.
        while ((n = ov_read(&vf, buf, sizeof buf, &section)) > 0) {
            pcm.bytes.insert(pcm.bytes.end(), buf, buf + n);
        }
    }
    ov_clear(&vf); // closes the file
    return pcm;
}

} // namespace kelvo::test
