#pragma once
// The one table through which the engine makes every OpenGL ES and EGL call.
//
// Core ES 2 and EGL entries start as the addresses of the linked libGLESv2
// and libEGL functions; the extension and ES 3 entries (the GLESExtLib
// table) start null and are filled by GLESExtLib::load through the current
// resolver, which is eglGetProcAddress unless replaced. Tests swap single
// entries to count calls or fake answers; the table is copyable so that they
// can save and restore it whole.
//
// No lock: entries are replaced only while no other thread uses GL.

#include "engine/core/types.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

namespace kelvo {

using GlProc = void (*)();

// The ES 2.0 API, in the order of its header.
#define KELVO_GL_CORE_ENTRIES(X) \
    X(glActiveTexture) \
    X(glAttachShader) \
    X(glBindAttribLocation) \
    X(glBindBuffer) \
    X(glBindFramebuffer) \
    X(glBindRenderbuffer) \
    X(glBindTexture) \
    X(glBlendColor) \
    X(glBlendEquation) \
    X(glBlendEquationSeparate) \
    X(glBlendFunc) \
    X(glBlendFuncSeparate) \
    X(glBufferData) \
    X(glBufferSubData) \
    X(glCheckFramebufferStatus) \
    X(glClear) \
    X(glClearColor) \
    X(glClearDepthf) \
    X(glClearStencil) \
    X(glColorMask) \
    X(glCompileShader) \
    X(glCompressedTexImage2D) \
    X(glCompressedTexSubImage2D) \
    X(glCopyTexImage2D) \
    X(glCopyTexSubImage2D) \
    X(glCreateProgram) \
    X(glCreateShader) \
    X(glCullFace) \
    X(glDeleteBuffers) \
    X(glDeleteFramebuffers) \
    X(glDeleteProgram) \
    X(glDeleteRenderbuffers) \
    X(glDeleteShader) \
    X(glDeleteTextures) \
    X(glDepthFunc) \
    X(glDepthMask) \
    X(glDepthRangef) \
    X(glDetachShader) \
    X(glDisable) \
    X(glDisableVertexAttribArray) \
    X(glDrawArrays) \
    X(glDrawElements) \
    X(glEnable) \
    X(glEnableVertexAttribArray) \
    X(glFinish) \
    X(glFlush) \
    X(glFramebufferRenderbuffer) \
    X(glFramebufferTexture2D) \
    X(glFrontFace) \
    X(glGenBuffers) \
    X(glGenerateMipmap) \
    X(glGenFramebuffers) \
    X(glGenRenderbuffers) \
    X(glGenTextures) \
    X(glGetActiveAttrib) \
    X(glGetActiveUniform) \
    X(glGetAttachedShaders) \
    X(glGetAttribLocation) \
    X(glGetBooleanv) \
    X(glGetBufferParameteriv) \
    X(glGetError) \
    X(glGetFloatv) \
    X(glGetFramebufferAttachmentParameteriv) \
    X(glGetIntegerv) \
    X(glGetProgramiv) \
    X(glGetProgramInfoLog) \
    X(glGetRenderbufferParameteriv) \
    X(glGetShaderiv) \
    X(glGetShaderInfoLog) \
    X(glGetShaderPrecisionFormat) \
    X(glGetShaderSource) \
    X(glGetString) \
    X(glGetTexParameterfv) \
    X(glGetTexParameteriv) \
    X(glGetUniformfv) \
    X(glGetUniformiv) \
    X(glGetUniformLocation) \
    X(glGetVertexAttribfv) \
    X(glGetVertexAttribiv) \
    X(glGetVertexAttribPointerv) \
    X(glHint) \
    X(glIsBuffer) \
    X(glIsEnabled) \
    X(glIsFramebuffer) \
    X(glIsProgram) \
    X(glIsRenderbuffer) \
    X(glIsShader) \
    X(glIsTexture) \
    X(glLineWidth) \
    X(glLinkProgram) \
    X(glPixelStorei) \
    X(glPolygonOffset) \
    X(glReadPixels) \
    X(glReleaseShaderCompiler) \
    X(glRenderbufferStorage) \
    X(glSampleCoverage) \
    X(glScissor) \
    X(glShaderBinary) \
    X(glShaderSource) \
    X(glStencilFunc) \
    X(glStencilFuncSeparate) \
    X(glStencilMask) \
    X(glStencilMaskSeparate) \
    X(glStencilOp) \
    X(glStencilOpSeparate) \
    X(glTexImage2D) \
    X(glTexParameterf) \
    X(glTexParameterfv) \
    X(glTexParameteri) \
    X(glTexParameteriv) \
    X(glTexSubImage2D) \
    X(glUniform1f) \
    X(glUniform1fv) \
    X(glUniform1i) \
    X(glUniform1iv) \
    X(glUniform2f) \
    X(glUniform2fv) \
    X(glUniform2i) \
    X(glUniform2iv) \
    X(glUniform3f) \
    X(glUniform3fv) \
    X(glUniform3i) \
    X(glUniform3iv) \
    X(glUniform4f) \
    X(glUniform4fv) \
    X(glUniform4i) \
    X(glUniform4iv) \
    X(glUniformMatrix2fv) \
    X(glUniformMatrix3fv) \
    X(glUniformMatrix4fv) \
    X(glUseProgram) \
    X(glValidateProgram) \
    X(glVertexAttrib1f) \
    X(glVertexAttrib1fv) \
    X(glVertexAttrib2f) \
    X(glVertexAttrib2fv) \
    X(glVertexAttrib3f) \
    X(glVertexAttrib3fv) \
    X(glVertexAttrib4f) \
    X(glVertexAttrib4fv) \
    X(glVertexAttribPointer) \
    X(glViewport)

// The EGL 1.4 API.
#define KELVO_EGL_ENTRIES(X) \
    X(eglChooseConfig) \
    X(eglCopyBuffers) \
    X(eglCreateContext) \
    X(eglCreatePbufferSurface) \
    X(eglCreatePixmapSurface) \
    X(eglCreateWindowSurface) \
    X(eglDestroyContext) \
    X(eglDestroySurface) \
    X(eglGetConfigAttrib) \
    X(eglGetConfigs) \
    X(eglGetCurrentDisplay) \
    X(eglGetCurrentSurface) \
    X(eglGetDisplay) \
    X(eglGetError) \
    X(eglGetProcAddress) \
    X(eglInitialize) \
    X(eglMakeCurrent) \
    X(eglQueryContext) \
    X(eglQueryString) \
    X(eglQuerySurface) \
    X(eglSwapBuffers) \
    X(eglTerminate) \
    X(eglWaitGL) \
    X(eglWaitNative) \
    X(eglBindTexImage) \
    X(eglReleaseTexImage) \
    X(eglSurfaceAttrib) \
    X(eglSwapInterval) \
    X(eglBindAPI) \
    X(eglQueryAPI) \
    X(eglCreatePbufferFromClientBuffer) \
    X(eglReleaseThread) \
    X(eglWaitClient) \
    X(eglGetCurrentContext)

// GLESExtLib: the entry points resolved at device initialisation, in the
// order they are resolved. Only the ES 3 group is called by the engine; the
// others are loaded and kept.
#define KELVO_GLES_EXT_ENTRIES(X) \
    /* OES */ \
    X(glEGLImageTargetTexture2DOES, PFNGLEGLIMAGETARGETTEXTURE2DOESPROC) \
    X(glEGLImageTargetRenderbufferStorageOES, PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC) \
    X(glGetProgramBinaryOES, PFNGLGETPROGRAMBINARYOESPROC) \
    X(glProgramBinaryOES, PFNGLPROGRAMBINARYOESPROC) \
    X(glMapBufferOES, PFNGLMAPBUFFEROESPROC) \
    X(glUnmapBufferOES, PFNGLUNMAPBUFFEROESPROC) \
    X(glGetBufferPointervOES, PFNGLGETBUFFERPOINTERVOESPROC) \
    X(glTexImage3DOES, PFNGLTEXIMAGE3DOESPROC) \
    X(glTexSubImage3DOES, PFNGLTEXSUBIMAGE3DOESPROC) \
    X(glCopyTexSubImage3DOES, PFNGLCOPYTEXSUBIMAGE3DOESPROC) \
    X(glCompressedTexImage3DOES, PFNGLCOMPRESSEDTEXIMAGE3DOESPROC) \
    X(glCompressedTexSubImage3DOES, PFNGLCOMPRESSEDTEXSUBIMAGE3DOESPROC) \
    X(glBindVertexArrayOES, PFNGLBINDVERTEXARRAYOESPROC) \
    X(glDeleteVertexArraysOES, PFNGLDELETEVERTEXARRAYSOESPROC) \
    X(glGenVertexArraysOES, PFNGLGENVERTEXARRAYSOESPROC) \
    X(glIsVertexArrayOES, PFNGLISVERTEXARRAYOESPROC) \
    /* AMD */ \
    X(glGetPerfMonitorGroupsAMD, PFNGLGETPERFMONITORGROUPSAMDPROC) \
    X(glGetPerfMonitorCountersAMD, PFNGLGETPERFMONITORCOUNTERSAMDPROC) \
    X(glGetPerfMonitorGroupStringAMD, PFNGLGETPERFMONITORGROUPSTRINGAMDPROC) \
    X(glGetPerfMonitorCounterStringAMD, PFNGLGETPERFMONITORCOUNTERSTRINGAMDPROC) \
    X(glGetPerfMonitorCounterInfoAMD, PFNGLGETPERFMONITORCOUNTERINFOAMDPROC) \
    X(glGenPerfMonitorsAMD, PFNGLGENPERFMONITORSAMDPROC) \
    X(glDeletePerfMonitorsAMD, PFNGLDELETEPERFMONITORSAMDPROC) \
    X(glSelectPerfMonitorCountersAMD, PFNGLSELECTPERFMONITORCOUNTERSAMDPROC) \
    X(glBeginPerfMonitorAMD, PFNGLBEGINPERFMONITORAMDPROC) \
    X(glEndPerfMonitorAMD, PFNGLENDPERFMONITORAMDPROC) \
    X(glGetPerfMonitorCounterDataAMD, PFNGLGETPERFMONITORCOUNTERDATAAMDPROC) \
    /* EXT */ \
    X(glDiscardFramebufferEXT, PFNGLDISCARDFRAMEBUFFEREXTPROC) \
    X(glMultiDrawArraysEXT, PFNGLMULTIDRAWARRAYSEXTPROC) \
    X(glMultiDrawElementsEXT, PFNGLMULTIDRAWELEMENTSEXTPROC) \
    /* NV */ \
    X(glCoverageMaskNV, PFNGLCOVERAGEMASKNVPROC) \
    X(glCoverageOperationNV, PFNGLCOVERAGEOPERATIONNVPROC) \
    X(glDeleteFencesNV, PFNGLDELETEFENCESNVPROC) \
    X(glGenFencesNV, PFNGLGENFENCESNVPROC) \
    X(glIsFenceNV, PFNGLISFENCENVPROC) \
    X(glTestFenceNV, PFNGLTESTFENCENVPROC) \
    X(glGetFenceivNV, PFNGLGETFENCEIVNVPROC) \
    X(glFinishFenceNV, PFNGLFINISHFENCENVPROC) \
    X(glSetFenceNV, PFNGLSETFENCENVPROC) \
    /* QCOM */ \
    X(glGetDriverControlsQCOM, PFNGLGETDRIVERCONTROLSQCOMPROC) \
    X(glGetDriverControlStringQCOM, PFNGLGETDRIVERCONTROLSTRINGQCOMPROC) \
    X(glEnableDriverControlQCOM, PFNGLENABLEDRIVERCONTROLQCOMPROC) \
    X(glDisableDriverControlQCOM, PFNGLDISABLEDRIVERCONTROLQCOMPROC) \
    X(glExtGetTexturesQCOM, PFNGLEXTGETTEXTURESQCOMPROC) \
    X(glExtGetBuffersQCOM, PFNGLEXTGETBUFFERSQCOMPROC) \
    X(glExtGetRenderbuffersQCOM, PFNGLEXTGETRENDERBUFFERSQCOMPROC) \
    X(glExtGetFramebuffersQCOM, PFNGLEXTGETFRAMEBUFFERSQCOMPROC) \
    X(glExtGetTexLevelParameterivQCOM, PFNGLEXTGETTEXLEVELPARAMETERIVQCOMPROC) \
    X(glExtTexObjectStateOverrideiQCOM, PFNGLEXTTEXOBJECTSTATEOVERRIDEIQCOMPROC) \
    X(glExtGetTexSubImageQCOM, PFNGLEXTGETTEXSUBIMAGEQCOMPROC) \
    X(glExtGetBufferPointervQCOM, PFNGLEXTGETBUFFERPOINTERVQCOMPROC) \
    X(glExtGetShadersQCOM, PFNGLEXTGETSHADERSQCOMPROC) \
    X(glExtGetProgramsQCOM, PFNGLEXTGETPROGRAMSQCOMPROC) \
    X(glExtIsProgramBinaryQCOM, PFNGLEXTISPROGRAMBINARYQCOMPROC) \
    X(glExtGetProgramBinarySourceQCOM, PFNGLEXTGETPROGRAMBINARYSOURCEQCOMPROC) \
    X(glStartTilingQCOM, PFNGLSTARTTILINGQCOMPROC) \
    X(glEndTilingQCOM, PFNGLENDTILINGQCOMPROC) \
    /* ES 3 */ \
    X(glDrawBuffers, PFNGLDRAWBUFFERSPROC) \
    X(glTexImage3D, PFNGLTEXIMAGE3DPROC) \
    X(glTexSubImage3D, PFNGLTEXSUBIMAGE3DPROC) \
    X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC) \
    X(glDeleteVertexArrays, PFNGLDELETEVERTEXARRAYSPROC) \
    X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC) \
    X(glIsVertexArray, PFNGLISVERTEXARRAYPROC) \
    X(glInvalidateFramebuffer, PFNGLINVALIDATEFRAMEBUFFERPROC) \
    X(glInvalidateSubFramebuffer, PFNGLINVALIDATESUBFRAMEBUFFERPROC) \
    X(glGetProgramBinary, PFNGLGETPROGRAMBINARYPROC) \
    X(glProgramBinary, PFNGLPROGRAMBINARYPROC) \
    X(glRenderbufferStorageMultisample, PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC) \
    X(glBlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC)

struct GlDispatch {
#define KELVO_GL_DISPATCH_CORE(name) decltype(&::name) name = &::name;
#define KELVO_GL_DISPATCH_EXT(name, type) type name = nullptr;
    KELVO_GL_CORE_ENTRIES(KELVO_GL_DISPATCH_CORE)
    KELVO_EGL_ENTRIES(KELVO_GL_DISPATCH_CORE)
    KELVO_GLES_EXT_ENTRIES(KELVO_GL_DISPATCH_EXT)
#undef KELVO_GL_DISPATCH_CORE
#undef KELVO_GL_DISPATCH_EXT
};

// The engine's table. Assigning GlDispatch{} restores the linked entries
// and clears the extension ones.
extern GlDispatch g_gl;

// Turns an entry-point name into its address, or null when the driver lacks it.
using GlProcResolver = GlProc (*)(const char* name);

// eglGetProcAddress.
GlProc defaultGlProcResolver(const char* name);
// The resolver GLESExtLib::load uses; null restores the default.
void setGlProcResolver(GlProcResolver resolver);
GlProc resolveGlProc(const char* name);

// The extension entry-point loader of the device initialisation.
class GLESExtLib {
public:
    // Logs the vendor, renderer and version strings (tag "GLESExtLib"), then
    // resolves every extension entry in order; each missing one is logged and
    // stays null. True.
    static bool load();
    // Clears every extension entry.
    static void unload();
    // load ran since the last unload.
    static bool isLoaded();
};

} // namespace kelvo
