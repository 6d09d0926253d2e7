/*
 * Declares the calls and data that carry PCM buffers to paced output. slCreateEngine gives an
 * engine object; its engine interface creates the output mix and the audio player, and the
 * player's GetInterface hands out the play, buffer queue and configuration interfaces. Locators
 * and formats travel behind void pointers and are told apart by a leading type field. Calls that
 * can fail answer an SLresult, with 0 for success.
 */
#pragma once
// A small sound-output interface of our own, shaped like the native one the
// output driver uses on the device: an engine object, an output mix and an
// audio player with a play state, a simple buffer queue and a configuration
// interface. Only what the driver calls exists. No sound device is opened:
// finished buffers go to a sink (none, memory or a WAV file), paced in real
// time, by hand (tests) or by the story's time (the desktop host); see
// opensles_control.h.

#include <cstdint>

extern "C" {

typedef uint8_t SLuint8;
typedef uint16_t SLuint16;
typedef uint32_t SLuint32;
typedef int32_t SLint32;
typedef SLuint32 SLboolean;
typedef SLuint32 SLresult;
typedef const char* SLchar_ptr;

#define SL_BOOLEAN_FALSE ((SLboolean)0)
#define SL_BOOLEAN_TRUE ((SLboolean)1)

#define SL_RESULT_SUCCESS ((SLresult)0)
#define SL_RESULT_PRECONDITIONS_VIOLATED ((SLresult)1)
#define SL_RESULT_PARAMETER_INVALID ((SLresult)2)
#define SL_RESULT_MEMORY_FAILURE ((SLresult)3)
#define SL_RESULT_BUFFER_INSUFFICIENT ((SLresult)7)
#define SL_RESULT_FEATURE_UNSUPPORTED ((SLresult)12)
#define SL_RESULT_INTERNAL_ERROR ((SLresult)13)
#define SL_RESULT_CONTENT_UNSUPPORTED ((SLresult)10)

#define SL_PLAYSTATE_STOPPED ((SLuint32)1)
#define SL_PLAYSTATE_PAUSED ((SLuint32)2)
#define SL_PLAYSTATE_PLAYING ((SLuint32)3)

#define SL_DATALOCATOR_OUTPUTMIX ((SLuint32)0x00000004)
#define SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE ((SLuint32)0x800007BD)
#define SL_DATAFORMAT_PCM ((SLuint32)0x00000002)
#define SL_PCMSAMPLEFORMAT_FIXED_16 ((SLuint16)0x0010)
#define SL_SPEAKER_FRONT_LEFT ((SLuint32)0x00000001)
#define SL_SPEAKER_FRONT_RIGHT ((SLuint32)0x00000002)
#define SL_BYTEORDER_LITTLEENDIAN ((SLuint32)0x00000002)

#define SL_ANDROID_KEY_STREAM_TYPE ((const char*)"androidPlaybackStreamType")
#define SL_ANDROID_STREAM_MEDIA ((SLint32)0x3)

struct SLInterfaceID_ {
    SLuint32 id;
};
typedef const struct SLInterfaceID_* SLInterfaceID;

extern const SLInterfaceID SL_IID_ENGINE;
extern const SLInterfaceID SL_IID_PLAY;
extern const SLInterfaceID SL_IID_VOLUME;
extern const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE;
extern const SLInterfaceID SL_IID_ANDROIDCONFIGURATION;

struct SLObjectItf_;
// A handle points at a pointer to the function table, so a call dereferences it once and passes
// the handle again: (*player)->Realize(player, SL_BOOLEAN_FALSE). The other interface handles work
// the same way.
typedef const struct SLObjectItf_* const* SLObjectItf;

struct SLObjectItf_ {
    SLresult (*Realize)(SLObjectItf self, SLboolean async);
    // pInterface is the address of a handle variable whose type must fit iid, such as an
    // SLPlayItf* for SL_IID_PLAY. The void pointer keeps the compiler from checking the pair.
    SLresult (*GetInterface)(SLObjectItf self, const SLInterfaceID iid, void* pInterface);
    void (*Destroy)(SLObjectItf self);
};

struct SLDataLocator_AndroidSimpleBufferQueue {
    // The type comes first in both locator structs, as formatType does in the format, so that code
    // holding only a void pointer can read it before it casts.
    SLuint32 locatorType;
    SLuint32 numBuffers;
};

struct SLDataLocator_OutputMix {
    SLuint32 locatorType;
    SLObjectItf outputMix;
};

struct SLDataFormat_PCM {
    SLuint32 formatType;
    SLuint32 numChannels;
    // 44.1 kHz is written as 44100000; a value in plain hertz would be a thousand times too low.
    SLuint32 samplesPerSec; // milliHertz
    SLuint32 bitsPerSample;
    SLuint32 containerSize;
    // One bit per speaker: front left 1 and front right 2 give 3 for stereo, to go with
    // numChannels 2.
    SLuint32 channelMask;
    SLuint32 endianness;
};

struct SLDataSource {
    void* pLocator;
    void* pFormat;
};

struct SLDataSink {
    void* pLocator;
    void* pFormat;
};

struct SLEngineItf_;
typedef const struct SLEngineItf_* const* SLEngineItf;

struct SLEngineItf_ {
    SLresult (*CreateAudioPlayer)(SLEngineItf self, SLObjectItf* pPlayer, SLDataSource* pAudioSrc,
                                  SLDataSink* pAudioSnk, SLuint32 numInterfaces, const SLInterfaceID* pInterfaceIds,
                                  const SLboolean* pInterfaceRequired);
    SLresult (*CreateOutputMix)(SLEngineItf self, SLObjectItf* pMix, SLuint32 numInterfaces,
                                const SLInterfaceID* pInterfaceIds, const SLboolean* pInterfaceRequired);
};

struct SLPlayItf_;
typedef const struct SLPlayItf_* const* SLPlayItf;

struct SLPlayItf_ {
    SLresult (*SetPlayState)(SLPlayItf self, SLuint32 state);
    SLresult (*GetPlayState)(SLPlayItf self, SLuint32* pState);
};

struct SLAndroidSimpleBufferQueueItf_;
typedef const struct SLAndroidSimpleBufferQueueItf_* const* SLAndroidSimpleBufferQueueItf;
typedef void (*slAndroidSimpleBufferQueueCallback)(SLAndroidSimpleBufferQueueItf caller, void* pContext);

struct SLAndroidSimpleBufferQueueItf_ {
    // size counts bytes, not frames: 256 frames of 16-bit stereo are 256 × 2 × 2 = 1024.
    SLresult (*Enqueue)(SLAndroidSimpleBufferQueueItf self, const void* pBuffer, SLuint32 size);
    SLresult (*Clear)(SLAndroidSimpleBufferQueueItf self);
    SLresult (*RegisterCallback)(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                                 void* pContext);
};

struct SLAndroidConfigurationItf_;
typedef const struct SLAndroidConfigurationItf_* const* SLAndroidConfigurationItf;

struct SLAndroidConfigurationItf_ {
    // pConfigValue is untyped, so valueSize has to give the size of the value behind it: 4 for an
    // SLint32 such as SL_ANDROID_STREAM_MEDIA.
    SLresult (*SetConfiguration)(SLAndroidConfigurationItf self, const char* configKey, const void* pConfigValue,
                                 SLuint32 valueSize);
};

struct SLEngineOption {
    SLuint32 feature;
    SLuint32 data;
};

SLresult slCreateEngine(SLObjectItf* pEngine, SLuint32 numOptions, const SLEngineOption* pEngineOptions,
                        SLuint32 numInterfaces, const SLInterfaceID* pInterfaceIds,
                        const SLboolean* pInterfaceRequired);

} // extern "C"
