/*
 * The desktop host's GL helper (its own library, not part of the engine):
 * makes a surfaceless EGL pbuffer context current on the calling Java thread,
 * as the app's GL thread has one, reads the finished frame back as RGBA, and
 * sets environment variables the engine reads at load time.
 *
 * The natives of com.nuvrel.kelvo.host.GlContext. One context at a time;
 * every call comes from the thread that draws.
 */

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <jni.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NATIVE(name) Java_com_nuvrel_kelvo_host_GlContext_##name

static EGLDisplay g_display = EGL_NO_DISPLAY;
static EGLSurface g_surface = EGL_NO_SURFACE;
static EGLContext g_context = EGL_NO_CONTEXT;
static EGLint g_width = 0;
static EGLint g_height = 0;
static char g_error[256] = "";

static void fail(const char* what) {
    snprintf(g_error, sizeof(g_error), "%s (EGL error 0x%x)", what, (unsigned)eglGetError());
}

/* Mesa's surfaceless platform: plain eglGetDisplay needs a window system. */
static EGLDisplay surfacelessDisplay(void) {
    if (g_display != EGL_NO_DISPLAY) {
        return g_display;
    }
    PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (getPlatformDisplay == NULL) {
        fail("eglGetPlatformDisplayEXT is missing");
        return EGL_NO_DISPLAY;
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    EGLint major = 0;
    EGLint minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        fail("no surfaceless EGL display");
        return EGL_NO_DISPLAY;
    }
    g_display = display;
    return display;
}

/* Exactly 8/8/8/8 with depth 24 and stencil 8: Mesa lists other sizes first,
 * and eglChooseConfig treats sizes as minimums, so the list is filtered. */
static EGLConfig chooseConfig(EGLDisplay display) {
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                             EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                             EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLConfig configs[256];
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, configs, 256, &count) || count <= 0) {
        return NULL;
    }
    for (EGLint i = 0; i < count; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0, depth = 0, stencil = 0;
        eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        eglGetConfigAttrib(display, configs[i], EGL_DEPTH_SIZE, &depth);
        eglGetConfigAttrib(display, configs[i], EGL_STENCIL_SIZE, &stencil);
        if (r == 8 && g == 8 && b == 8 && a == 8 && depth == 24 && stencil == 8) {
            return configs[i];
        }
    }
    return NULL;
}

static void destroyContext(void) {
    if (g_display == EGL_NO_DISPLAY) {
        return;
    }
    eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (g_context != EGL_NO_CONTEXT) {
        eglDestroyContext(g_display, g_context);
        g_context = EGL_NO_CONTEXT;
    }
    if (g_surface != EGL_NO_SURFACE) {
        eglDestroySurface(g_display, g_surface);
        g_surface = EGL_NO_SURFACE;
    }
    /* The display stays initialised: Mesa has one per process, and the
     * engine's own contexts may still sit on it. */
}

/* Makes a width x height pbuffer context current on the calling thread. */
JNIEXPORT jboolean JNICALL NATIVE(create)(JNIEnv* env, jclass cls, jint width, jint height) {
    (void)env;
    (void)cls;
    destroyContext();
    g_error[0] = 0;
    if (width <= 0 || height <= 0) {
        snprintf(g_error, sizeof(g_error), "bad size %dx%d", (int)width, (int)height);
        return JNI_FALSE;
    }
    EGLDisplay display = surfacelessDisplay();
    if (display == EGL_NO_DISPLAY) {
        return JNI_FALSE;
    }
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        fail("cannot bind OpenGL ES");
        return JNI_FALSE;
    }
    EGLConfig config = chooseConfig(display);
    if (config == NULL) {
        fail("no RGBA 8/8/8/8 configuration with depth 24 and stencil 8");
        return JNI_FALSE;
    }
    const EGLint surfaceAttribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    g_surface = eglCreatePbufferSurface(display, config, surfaceAttribs);
    if (g_surface == EGL_NO_SURFACE) {
        fail("cannot create the pbuffer");
        return JNI_FALSE;
    }
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    g_context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (g_context == EGL_NO_CONTEXT) {
        fail("cannot create an OpenGL ES 2 context");
        destroyContext();
        return JNI_FALSE;
    }
    if (!eglMakeCurrent(display, g_surface, g_surface, g_context)) {
        fail("cannot make the context current");
        destroyContext();
        return JNI_FALSE;
    }
    g_width = width;
    g_height = height;
    return JNI_TRUE;
}

JNIEXPORT void JNICALL NATIVE(destroy)(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    destroyContext();
}

/* The app swaps after each frame; a pbuffer has nothing to show, so the
 * swap only ends the frame. */
JNIEXPORT jboolean JNICALL NATIVE(swapBuffers)(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    if (g_context == EGL_NO_CONTEXT) {
        return JNI_FALSE;
    }
    return eglSwapBuffers(g_display, g_surface) ? JNI_TRUE : JNI_FALSE;
}

/* Reads the frame into a direct buffer of width x height x 4 bytes, RGBA,
 * bottom row first (as GL gives it). */
JNIEXPORT jboolean JNICALL NATIVE(readPixels)(JNIEnv* env, jclass cls, jobject buffer) {
    (void)cls;
    if (g_context == EGL_NO_CONTEXT || buffer == NULL) {
        return JNI_FALSE;
    }
    void* pixels = (*env)->GetDirectBufferAddress(env, buffer);
    jlong capacity = (*env)->GetDirectBufferCapacity(env, buffer);
    if (pixels == NULL || capacity < (jlong)g_width * (jlong)g_height * 4) {
        snprintf(g_error, sizeof(g_error), "the pixel buffer is not a direct buffer of %dx%dx4 bytes",
                 (int)g_width, (int)g_height);
        return JNI_FALSE;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, g_width, g_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        snprintf(g_error, sizeof(g_error), "glReadPixels failed (GL error 0x%x)", (unsigned)error);
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

JNIEXPORT jstring JNICALL NATIVE(lastError)(JNIEnv* env, jclass cls) {
    (void)cls;
    return (*env)->NewStringUTF(env, g_error);
}

/* The engine reads some settings from its environment when it loads (the
 * sensor stream, for one); Java cannot set the process environment. */
JNIEXPORT jboolean JNICALL NATIVE(setEnvironment)(JNIEnv* env, jclass cls, jstring name, jstring value) {
    (void)cls;
    if (name == NULL || value == NULL) {
        return JNI_FALSE;
    }
    const char* n = (*env)->GetStringUTFChars(env, name, NULL);
    if (n == NULL) {
        return JNI_FALSE;
    }
    const char* v = (*env)->GetStringUTFChars(env, value, NULL);
    if (v == NULL) {
        (*env)->ReleaseStringUTFChars(env, name, n);
        return JNI_FALSE;
    }
    int result = setenv(n, v, 1);
    (*env)->ReleaseStringUTFChars(env, value, v);
    (*env)->ReleaseStringUTFChars(env, name, n);
    return result == 0 ? JNI_TRUE : JNI_FALSE;
}

/* The engine writes "log.txt" into the current directory when it loads, and
 * Java cannot change that directory. */
JNIEXPORT jboolean JNICALL NATIVE(changeDirectory)(JNIEnv* env, jclass cls, jstring path) {
    (void)cls;
    if (path == NULL) {
        return JNI_FALSE;
    }
    const char* p = (*env)->GetStringUTFChars(env, path, NULL);
    if (p == NULL) {
        return JNI_FALSE;
    }
    int result = chdir(p);
    (*env)->ReleaseStringUTFChars(env, path, p);
    return result == 0 ? JNI_TRUE : JNI_FALSE;
}
