#pragma once
// What the audio engine's channels, sound assets, stream sources and voices
// share: the result codes, the pan table, the file-format record and the
// context record the engine fills at init.

#include "engine/core/types.h"

namespace kelvo {

class FileSystem;
class JobQueue;

// Result codes of every audio engine operation (0 is success).
enum AudioResult : u32 {
    kAudioOk = 0,
    kAudioWaitingPreload = 1,
    kAudioNotReady = 2,
    kAudioNoMemory = 3,
    kAudioNoSlot = 4,
    kAudioOutOfRange = 5,
    kAudioUnsupported = 6,
    kAudioWrongState = 7,
    kAudioVoiceMismatch = 8,
    kAudioBadHandle = 9,
    kAudioBadArgument = 10,
    kAudioNotSupported = 12,
    kAudioDriverFailed = 13,
    kAudioPreloadCancelled = 14,
    kAudioNotWaiting = 15,
    kAudioFileNotFound = 16,
    kAudioDecoderError = 17,
    kAudioStarved = 18,
    kAudioEndOfStream = 19,
    kAudioAlreadySet = 21,
    kAudioSelfSync = 22,
    kAudioDecoderOpen = 23,
};

// Channel play states.
enum AudioPlayState : u32 {
    kAudioStopped = 0,
    kAudioPaused = 1,
    kAudioPlaying = 2,
    kAudioStartInStep = 3,
};

// Voice types.
enum AudioVoiceType : u32 {
    kVoice2D = 1,
    kVoice3D = 2,
    kVoiceAmbisonic = 3,
};

// 1024 gains; pan p in [0, 1] picks k, left T[k], right T[1023 - k].
struct PanTable {
    static constexpr u32 kSize = 1024;
    f32 gains[kSize] = {};

    // law 2: constant power, T[i] = cos(i × 1.5707964 / 1024); any other:
    // linear, T[i] = 1 for i < 512 and T[1023 - i] = i / 512.
    void build(u32 law);
};

// The format of a sound file, copied into every stream source.
struct AudioFileInfo {
    u32 formatCode = 0; // 0 none, 1 PCM in memory, 3 Vorbis, 4 WAV, 5 AIFF, 6 four-channel PCM in memory, 7 WAV extensible, 8 Vorbis > 2 channels
    f32 sampleRate = 0.0f;
    f32 rateRatio = 1.0f;
    u32 channels = 0;
    u32 bitsPerFrame = 0;
    u32 bytesPerFrame = 0;
    u32 dataOffset = 0;
    u32 dataSize = 0;
    u32 startFrame = 0;
    u32 frameCount = 0;
    u8 valid = 0;
    u32 decodeRingBytes = 0;
};

// One HRTF record is 260 bytes; the spatializer reads them.
constexpr u32 kHrtfRecordBytes = 260;

class AudioContext {
public:
    AudioContext();
    virtual ~AudioContext();
    AudioContext(const AudioContext&) = delete;
    AudioContext& operator=(const AudioContext&) = delete;

    // Reads the HRTF table at path (lower-cased) through the file system:
    // 16 when it cannot be opened; with the magic "HRTF" the second u32 is
    // the flag and size - 8 must be a multiple of 260, else the flag is 1 and
    // size must be one; 6 for another size (or a file shorter than it said).
    // Replaces the old table; 0.
    u32 loadHrtfTable(const char* path);
    void releaseHrtfTable();

    u32 mixRate = 48000;
    u32 framesPerMixBlock = 128;
    u32 outputChannels = 2;
    u32 bitsPerSample = 16;
    u32 bytesPerSample = 2;
    u32 speakerMode = 0;
    u8 autoPrefill = 0;
    f32 preloadThreshold = 0.0f;
    JobQueue* eventQueue = nullptr;
    const u8* hrtfRecords = nullptr; // hrtfCount × 260 bytes
    u32 hrtfCount = 0;
    u32 hrtfFlag = 0;
    FileSystem* fileSystem = nullptr;
    f32** speakerBuffers = nullptr;
    u32 speakerCount = 0;
    const PanTable* panTable = nullptr;
};

} // namespace kelvo
