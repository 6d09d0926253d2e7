/*
 * Sets up and takes down a GL context and render device around each test, and gives tests two
 * tools: reading a texture back by drawing it, and running the test program again as a child
 * process. The derived fixture builds on the base one, so the device is made after the context and
 * goes before it. The read-back draws through the device, but with a small program of its own made
 * by direct GL calls.
 */
#include "support/render_fixture.h"

#include "engine/render/render_state.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "platform/android/device_caps.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

// Mesa's drivers keep dynamic thread-local blocks whose records the leak
// checker's tracer can misread (a bogus range that crashes it after the
// tests passed). Suites over GL skip scanning dynamic TLS; every other root
// is still scanned. The JVM suites set their own options (support/jvm.cpp).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(KELVO_LIBRARY_PATH)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif
#endif

namespace kelvo::test {

void setMesaTestEnvironment() {
    // The final 0 tells setenv to keep a value that is already set.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    setenv("LP_NUM_THREADS", "2", 0);
}

bool runningWithEs2Override() {
    const char* value = getenv("MESA_GLES_VERSION_OVERRIDE");
    return value != nullptr && std::strcmp(value, "2.0") == 0;
}

void GlContextTest::SetUp() {
    setMesaTestEnvironment();
    // Copied before anything else, so TearDown has a table to restore even when one of the
    // assertions below ends SetUp early; googletest still runs TearDown then.
    m_savedGl = g_gl;
    ASSERT_TRUE(m_context.create(surfaceWidth(), surfaceHeight()));
    ASSERT_TRUE(m_context.makeCurrent());
    DeviceCaps::create();
}

void GlContextTest::TearDown() {
    g_gl = m_savedGl;
    GLESExtLib::unload();
    setGlProcResolver(nullptr);
    DeviceCaps::destroy();
    m_context.destroy();
}

void RenderDeviceTest::SetUp() {
    GlContextTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before a device is made without a context.
    if (HasFatalFailure()) {
        return;
    }
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
}

void RenderDeviceTest::TearDown() {
    // The device is still null when SetUp failed early. It is stopped and deleted before the base
    // class destroys the context.
    if (m_device != nullptr) {
        m_device->stop();
        delete m_device;
        m_device = nullptr;
    }
    GlContextTest::TearDown();
}

std::vector<unsigned char> readPixels(int x, int y, int w, int h) {
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4, 0);
    // Set here because a test may have changed it. RGBA rows are multiples of 4 bytes, so no
    // padding is added and w * h * 4 bytes are enough.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

namespace {

GLuint compileShader(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // Not fatal: the shader is returned even when it did not compile, and the test is marked as
    // failed.
    EXPECT_EQ(ok, GL_TRUE) << "the texture read-back shader does not compile";
    return shader;
}

} // namespace

std::vector<unsigned char> drawTextureAndRead(RenderDevice* device, const TextureGL* texture) {
    if (device == nullptr || texture == nullptr || texture->getType() != TEXTURE_2D) {
        ADD_FAILURE() << "drawTextureAndRead takes a device and a 2-D texture";
        return {};
    }
    const int width = static_cast<int>(texture->getWidth());
    const int height = static_cast<int>(texture->getHeight());
    EGLint surfaceWidth = 0;
    EGLint surfaceHeight = 0;
    EGLDisplay display = eglGetCurrentDisplay();
    EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
    eglQuerySurface(display, surface, EGL_WIDTH, &surfaceWidth);
    eglQuerySurface(display, surface, EGL_HEIGHT, &surfaceHeight);
    // Pixels outside the surface have no defined value when read, so a larger texture is refused
    // with a failure and an empty result.
    if (width <= 0 || height <= 0 || width > surfaceWidth || height > surfaceHeight) {
        ADD_FAILURE() << "a " << width << " x " << height << " texture does not fit the " << surfaceWidth
                      << " x " << surfaceHeight << " surface";
        return {};
    }

    // A quad over the viewport: each fragment samples its own texel's centre.
    GLuint vs = compileShader(GL_VERTEX_SHADER, "attribute vec3 a_position; varying vec2 v_uv;\n"
                                                "void main() { v_uv = a_position.xy * 0.5 + 0.5;"
                                                " gl_Position = vec4(a_position, 1.0); }\n");
    GLuint fs = compileShader(GL_FRAGMENT_SHADER, "precision mediump float; uniform sampler2D u_texture0;"
                                                  " varying vec2 v_uv;\n"
                                                  "void main() { gl_FragColor = texture2D(u_texture0, v_uv); }\n");
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Must come before the link, since a location binding takes effect only when the program is
    // linked.
    glBindAttribLocation(program, 0, "a_position");
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE) << "the texture read-back program does not link";

    device->bindDefaultFramebuffer();
    device->applyRenderState(&defaultRenderState);
    glUseProgram(program);
    // The uniform is set on the current program, so this follows glUseProgram; unit 0 is the one
    // the texture is bound to below.
    glUniform1i(glGetUniformLocation(program, "u_texture0"), 0);
    device->bindTexture2D(0, texture);
    // Nearest on both filters, clamped: level 0 only, also for textures
    // without a power-of-two size under ES 2.
    device->applySampler2D(texture, SamplerState{0x40A8}, 1);
    // The viewport matches the texture, giving one pixel per texel: at width 4 the first pixel's
    // centre is -0.75 in clip space, and the shader turns that into 0.125, the centre of texel 0.
    device->setViewport(RenderRect{0, 0, width, height}, true);
    device->drawFullscreenQuad();
    std::vector<unsigned char> pixels = readPixels(0, 0, width, height);

    // A program still in use would only be marked for deletion, so it is released first.
    glUseProgram(0);
    // The engine's record of the bound program no longer holds.
    ShaderGL_ES2::resetCurrentProgram();
    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    device->bindTexture2D(0, nullptr);
    return pixels;
}

int runSelf(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
            std::string* output) {
    // The extra entries replace the inherited ones of their names: the C
    // library reads the first of two.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& extra : environment) {
            const size_t eq = extra.find('=');
            // The comparison includes the equals sign, so an extra "FOO=1" replaces "FOO=2" but
            // leaves "FOOBAR=2" alone. An extra entry without the sign replaces nothing and is
            // still passed on.
            if (eq != std::string::npos && entry.compare(0, eq + 1, extra, 0, eq + 1) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            envStrings.push_back(entry);
        }
    }
    for (const std::string& entry : environment) {
        envStrings.push_back(entry);
    }
    // Pointers are taken only once envStrings is complete, because growing it could move the
    // texts. It must stay unchanged until the spawn; the same holds for argStrings below.
    std::vector<char*> envp;
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe";
    std::vector<std::string> argStrings = {self};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error share one pipe, so output receives both in the order they were
    // written.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the loop below would never see the
    // end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    char buffer[4096];
    ssize_t got;
    // Reading comes before waitpid, because a child that fills the pipe would block and never
    // exit. The pipe is emptied even when output is null.
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
        if (output != nullptr) {
            output->append(buffer, static_cast<size_t>(got));
        }
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A child ended by a signal gives 128 plus its number, so an abort (6) gives 134; -1 means
    // that the pipe, the spawn or the wait failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace kelvo::test
