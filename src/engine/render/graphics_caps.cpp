/*
 * Asks the current GL context what it can do and writes the answers into the capability registry.
 * The one-argument probe parses the version, makes sure the extension entry points are resolved
 * and finds the compressed formats, then hands the results to the four-argument probe, which does
 * the writing. The entry points have to be resolved before that last step, because several
 * capabilities depend on a pointer in the dispatch table being non-null. Whether vertex array
 * objects are used is decided separately, from the registry and the vendor string.
 */
#include "engine/render/graphics_caps.h"

#include "engine/core/string.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "platform/android/device_caps.h"

#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

constexpr u32 kVersionCopyMax = 255;
constexpr u32 kMaxErrorReads = 8;

// Passes null on: parseGlVersion and hasGlExtension both take it as no answer.
const char* glText(GLenum name) {
    return reinterpret_cast<const char*>(g_gl.glGetString(name));
}

// Reads an optionally signed decimal integer at *p; false when there is no
// digit. Values beyond 32 bits saturate.
bool readInt(const char** p, i64* out) {
    // Works on a copy of the pointer. *p moves only on success, to the first character after the
    // digits, where the caller looks for the dot.
    const char* s = *p;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    if (*s < '0' || *s > '9') {
        return false;
    }
    i64 value = 0;
    while (*s >= '0' && *s <= '9') {
        if (value < 0x100000000ll) {
            value = value * 10 + (*s - '0');
        }
        ++s;
    }
    *out = negative ? -value : value;
    *p = s;
    return true;
}

// Errors left by earlier calls are drained first, so an error after the query belongs to the
// query. In that case the slot keeps what it held, since value is then no answer from the driver.
void storeInt(DeviceCaps* caps, u32 index, GLenum name) {
    clearGlErrors();
    GLint value = 0;
    g_gl.glGetIntegerv(name, &value);
    if (g_gl.glGetError() == GL_NO_ERROR) {
        caps->setInt(index, value);
    }
}

} // namespace

// Walks the words of a bounded copy and writes the outputs only on success. "OpenGL ES 3.2" fails
// on "OpenGL" and "ES", which do not start with a digit, then gives 3 and 2 from the third word.
bool parseGlVersion(const char* text, u32* major, u32* minor) {
    if (text == nullptr) {
        return false;
    }
    char copy[kVersionCopyMax + 1];
    u32 length = 0;
    while (length < kVersionCopyMax && text[length] != 0) {
        copy[length] = text[length];
        ++length;
    }
    copy[length] = 0;
    u32 start = 0;
    while (start < length) {
        while (start < length && copy[start] == ' ') {
            ++start;
        }
        u32 end = start;
        while (end < length && copy[end] != ' ') {
            ++end;
        }
        if (end > start) {
            copy[end] = 0;
            const char* p = copy + start;
            i64 a = 0;
            i64 b = 0;
            if (readInt(&p, &a) && *p == '.') {
                ++p;
                // What follows the second number is ignored, so "3.2.1" also gives 3 and 2.
                if (readInt(&p, &b)) {
                    *major = static_cast<u32>(a);
                    *minor = static_cast<u32>(b);
                    return true;
                }
            }
        }
        // end is at most length, so start can reach length + 1; the loop test stops there before
        // the copy is read again.
        start = end + 1;
    }
    return false;
}

bool hasGlExtension(const char* extensions, const char* name) {
    // An empty name has to be refused: strstr would match it at once with length 0, and the search
    // below could stay on one character forever.
    if (extensions == nullptr || name == nullptr || name[0] == 0) {
        return false;
    }
    const size_t length = std::strlen(name);
    const char* at = extensions;
    // Looking for "OES_texture_3D" in "GL_OES_texture_3D_x GL_OES_texture_3D", the first hit is
    // followed by an underscore and skipped; the second ends the text and counts.
    while ((at = std::strstr(at, name)) != nullptr) {
        const char after = at[length];
        if (after == ' ' || after == 0) {
            return true;
        }
        at += length;
    }
    return false;
}

bool useVertexArrayObjects(const char* vendor, const DeviceCaps* caps) {
    if (vendor != nullptr && std::strcmp(vendor, "Qualcomm") == 0 && caps != nullptr) {
        // An empty slot, or one holding anything but an integer (text that
        // reads as one included), is neither 21 nor 22.
        const i32 sdk = caps->getInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, 0);
        if (sdk == 21 || sdk == 22) {
            return false;
        }
    }
    // The flag defaults to false, so no vertex array objects are used before a probe has filled
    // the registry.
    return caps != nullptr && caps->getBool(CAP_GRAPHICS_VAO_SUPPORT, false);
}

u32 clearGlErrors() {
    u32 first = 0;
    // GL can hold several error flags at once and a read clears one, so a single read is not
    // enough. Errors beyond the last allowed read stay pending.
    for (u32 i = 0; i < kMaxErrorReads; ++i) {
        GLenum error = g_gl.glGetError();
        if (error == GL_NO_ERROR) {
            break;
        }
        if (first == 0) {
            first = error;
        }
    }
    return first;
}

void probeGraphicsCaps(DeviceCaps* caps, u32 major, u32 minor, u32 families) {
    if (caps == nullptr) {
        return;
    }
    const char* version = glText(GL_VERSION);
    const char* vendor = glText(GL_VENDOR);
    const char* extensions = glText(GL_EXTENSIONS);
    caps->setString(CAP_GRAPHICS_LAYER_VERSION, String(version));
    caps->setInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, static_cast<i32>(major));
    caps->setInt(CAP_GRAPHICS_LAYER_VERSION_MINOR, static_cast<i32>(minor));
    caps->setString(CAP_GRAPHICS_VENDOR, String(vendor));

    const bool es3 = major >= 3;
    // These three follow the extension text alone; the version does not count.
    caps->setBool(CAP_GRAPHICS_NPOT_SUPPORT, hasGlExtension(extensions, "OES_texture_npot") ||
                                                 hasGlExtension(extensions, "ARB_texture_non_power_of_two"));
    caps->setBool(CAP_GRAPHICS_TEXTURE_STORAGE_SUPPORT, hasGlExtension(extensions, "ARB_texture_storage"));
    caps->setBool(CAP_GRAPHICS_3D_TEXTURE_SUPPORT,
                  hasGlExtension(extensions, "OES_texture_3D") || hasGlExtension(extensions, "EXT_texture3D"));
    caps->setBool(CAP_GRAPHICS_ETC1_SUPPORT, (families & CF_ETC1) != 0);
    caps->setBool(CAP_GRAPHICS_ETC2_SUPPORT, (families & CF_ETC2) != 0);
    caps->setBool(CAP_GRAPHICS_PVRTC_SUPPORT, (families & CF_PVRTC) != 0);
    caps->setBool(CAP_GRAPHICS_ATC_SUPPORT, (families & CF_ATC) != 0);
    caps->setBool(CAP_GRAPHICS_S3TC_SUPPORT, (families & CF_S3TC) != 0);
    caps->setBool(CAP_GRAPHICS_MRT_SUPPORT, major > 2 && g_gl.glDrawBuffers != nullptr);
    // Two conditions, since eglGetProcAddress may return an address for a function the context
    // does not support. The pointer makes the call possible, and the version or the extension says
    // that the context has the feature. The next two capabilities follow the same pattern.
    caps->setBool(CAP_GRAPHICS_VAO_SUPPORT,
                  g_gl.glGenVertexArrays != nullptr &&
                      (es3 || hasGlExtension(extensions, "OES_vertex_array_object")));
    caps->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT,
                  g_gl.glGetProgramBinary != nullptr &&
                      (es3 || hasGlExtension(extensions, "OES_get_program_binary")));
    caps->setBool(CAP_GRAPHICS_DISCARD_SUPPORT,
                  g_gl.glInvalidateFramebuffer != nullptr &&
                      (es3 || hasGlExtension(extensions, "EXT_discard_framebuffer")));

    storeInt(caps, CAP_GRAPHICS_MAX_TEXTURE_IMAGE_UNITS, GL_MAX_TEXTURE_IMAGE_UNITS);
    storeInt(caps, CAP_GRAPHICS_MAX_VERTEX_TEXTURE_IMAGE_UNITS, GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS);
    storeInt(caps, CAP_GRAPHICS_MAX_TEXTURE_SIZE, GL_MAX_TEXTURE_SIZE);
    storeInt(caps, CAP_GRAPHICS_MAX_CUBE_MAP_TEXTURE_SIZE, GL_MAX_CUBE_MAP_TEXTURE_SIZE);
    storeInt(caps, CAP_GRAPHICS_MAX_VERTEX_ATTRIBS, GL_MAX_VERTEX_ATTRIBS);
    storeInt(caps, CAP_GRAPHICS_MAX_VERTEX_UNIFORM_VECTORS, GL_MAX_VERTEX_UNIFORM_VECTORS);
    storeInt(caps, CAP_GRAPHICS_MAX_FRAGMENT_UNIFORM_VECTORS, GL_MAX_FRAGMENT_UNIFORM_VECTORS);
    storeInt(caps, CAP_GRAPHICS_MAX_VARYING_VECTORS, GL_MAX_VARYING_VECTORS);
    storeInt(caps, CAP_GRAPHICS_MAX_RENDERBUFFER_SIZE, GL_MAX_RENDERBUFFER_SIZE);
    storeInt(caps, CAP_GRAPHICS_NUM_COMPRESSED_TEXTURE_FORMATS, GL_NUM_COMPRESSED_TEXTURE_FORMATS);
    storeInt(caps, CAP_GRAPHICS_NUM_SHADER_BINARY_FORMATS, GL_NUM_SHADER_BINARY_FORMATS);

    // This query writes two values, so storeInt, which has room for one, cannot be used. Both
    // slots are written or neither is.
    clearGlErrors();
    GLint dims[2] = {0, 0};
    g_gl.glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    if (g_gl.glGetError() == GL_NO_ERROR) {
        caps->setInt(CAP_GRAPHICS_MAX_VIEWPORT_WIDTH, dims[0]);
        caps->setInt(CAP_GRAPHICS_MAX_VIEWPORT_HEIGHT, dims[1]);
    }
    // The name belongs to an extension. Without it the query raises an error and the slot is left
    // alone; the glGetError below also takes that error off, so it does not show up in a later
    // check.
    clearGlErrors();
    GLfloat anisotropy = 0.0f;
    g_gl.glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
    if (g_gl.glGetError() == GL_NO_ERROR) {
        caps->setFloat(CAP_GRAPHICS_MAX_ANISOTROPY, anisotropy);
    }
}

bool probeGraphicsCaps(DeviceCaps* caps) {
    u32 major = 0;
    u32 minor = 0;
    // A null version string means no current context.
    if (caps == nullptr || !parseGlVersion(glText(GL_VERSION), &major, &minor)) {
        return false;
    }
    // Has to come before the probe, which tests entry pointers. It is skipped once loaded, because
    // a second load would overwrite extension entries replaced in the meantime.
    if (!GLESExtLib::isLoaded()) {
        GLESExtLib::load();
    }
    const u32 families = queryCompressedFamilies(major, glText(GL_EXTENSIONS));
    probeGraphicsCaps(caps, major, minor, families);
    return true;
}

} // namespace kelvo
