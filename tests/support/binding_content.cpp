/*
 * Turns short text descriptions, or raw bytes, into the content files that a binding test's script
 * loads. Models, clips, particle systems and shaders go through the same steps: parse the text or
 * scan the sources, encode the result to bytes, then hand them to writeStoryFile, which is where
 * the disk is touched. A step that fails records a gtest failure and returns false before anything
 * is written. The functions keep no state between calls, so files can be written in whatever order
 * a test likes.
 */
#include "support/binding_content.h"

#include "anim_writer.h"
#include "model_writer.h"
#include "particle_writer.h"
#include "shader_packer.h"
#include "support/shader_fixture.h"

#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/shader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kelvo::test {

const char* const kTriangleModelText = R"(material flat
transform root -1
mesh 0
v 0 0 0
v 1 0 0
v 0 1 0
i 0 1 2
range 0 0 3
)";

// A transform line gives the parent's index and then the offset from it, so b2, one unit above b1,
// stands at y = 2. The mesh number picks the bone and the first number of range the material: mesh
// 2 with range 1 is b2 drawn in m1.
const char* const kThreeBoneModelText = R"(material m0
material m1
transform root -1
transform b1 0 0 1 0
transform b2 1 0 1 0
mesh 1
v 0 0 0
v 1 0 0
v 0 1 0
i 0 1 2
range 0 0 3
mesh 2
v 0 0 0
v 1 0 0
v 0 1 0
i 0 1 2
range 1 0 3
)";

// The last of 30 frames is 29, hence the end keys there. 0.7071068 is both the sine and the cosine
// of 45 degrees, so b1 ends turned by 90 degrees.
const char* const kThreeBoneClipText = R"(clip 30 30
track root
  position 0  0 0 0
track b1
  position 0  0 1 0
  rotation 0  0 0 0 1
  rotation 29 0 0 0.7071068 0.7071068
  attribute real 0 m0 u_alpha 0 0
    key 0  0.0
    key 29 1.0
)";

// At 40 particles a second living 2 seconds at most, about 80 are alive at once, so maxParticles
// 100 leaves room.
const char* const kParticleText = R"(header
name Puffs
settings 749
set emitRate 40
set maxParticles 100
set lifeSpan 1 2
set initialColor0 1 1 1 1
set initialColor1 1 1 1 1
)";

bool writeStoryFile(const std::string& storyDir, const std::string& path, const std::string& bytes) {
    const std::filesystem::path full = std::filesystem::path(storyDir) / path;
    // The overload with an error code does not throw. A directory that could not be made shows up
    // below, as a stream that does not open.
    std::error_code ignored;
    std::filesystem::create_directories(full.parent_path(), ignored);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << full;
        return false;
    }
    return true;
}

namespace {

bool writeBytes(const std::string& storyDir, const std::string& path, const std::vector<u8>& bytes) {
    return writeStoryFile(storyDir, path, std::string(bytes.begin(), bytes.end()));
}

} // namespace

bool writeStoryModel(const std::string& storyDir, const std::string& path, const std::string& text,
                     const char* shaderUri) {
    std::string error;
    std::unique_ptr<ModelResource> model = tools::parseModelText(text, &error);
    if (model == nullptr) {
        ADD_FAILURE() << "model text: " << error;
        return false;
    }
    // Without a shaderUri the loop is skipped and the materials stay as the parser made them.
    // Otherwise just pass 0 changes, and a material without one is passed over.
    for (u32 i = 0; shaderUri != nullptr && i < model->materials.count(); ++i) {
        MaterialPass* pass = model->materials[i]->getPass(0);
        if (pass != nullptr) {
            pass->setShader(Uri(shaderUri), ResourceHandle());
            pass->renderState.cullingEnable = 0;
            pass->renderState.depthEnable = 0;
        }
    }
    const std::vector<u8> bytes = tools::writeModel(*model, 0x2002E);
    // The writer reports refusal by an empty result and gives no message of its own.
    if (bytes.empty()) {
        ADD_FAILURE() << "the model writer refused the model";
        return false;
    }
    return writeBytes(storyDir, path, bytes);
}

bool writeStoryClip(const std::string& storyDir, const std::string& path, const std::string& text) {
    std::string error;
    tools::ClipDesc clip;
    std::vector<u8> bytes;
    // The writer runs only when parsing succeeded, so the shared error text belongs to the step
    // that failed.
    if (!tools::parseClipText(text, &clip, &error) || !tools::writeClip(clip, &bytes, &error)) {
        ADD_FAILURE() << "clip: " << error;
        return false;
    }
    return writeBytes(storyDir, path, bytes);
}

bool writeStoryParticles(const std::string& storyDir, const std::string& path, const std::string& text) {
    std::string error;
    tools::ParticleSystemDesc desc;
    std::vector<u8> bytes;
    if (!tools::parseParticleSystem(text, &desc, &error) || !tools::writeParticleSystem(desc, &bytes, &error)) {
        ADD_FAILURE() << "particle system: " << error;
        return false;
    }
    return writeBytes(storyDir, path, bytes);
}

bool writeStoryShader(const std::string& storyDir, const std::string& path, const std::string& vertex,
                      const std::string& fragment) {
    ShaderGL_ES2 program;
    std::string error;
    // The address is the name the script would use: "shaders/a.shd" becomes "story:shaders/a.shd".
    const std::string address = "story:" + path;
    if (!tools::scanShader(vertex, fragment, address.c_str(), 0, &program, &error)) {
        ADD_FAILURE() << "shader: " << error;
        return false;
    }
    return writeStoryFile(storyDir, path, writeShaderBytes(program));
}

bool writeStoryFlatShader(const std::string& storyDir, const std::string& path, float r, float g, float b) {
    const std::string vertex = "attribute vec4 a_position;\nuniform mat4 u_worldViewProjMatrix;\n"
                               "void main() { gl_Position = u_worldViewProjMatrix * a_position; }\n";
    // With colours in 0..1 each number takes 6 characters ("0.5000") and the whole source 91, well
    // inside the buffer. Four decimals are finer than the 1/255 steps of an 8-bit target.
    char fragment[200];
    std::snprintf(fragment, sizeof fragment,
                  "precision mediump float;\nvoid main() { gl_FragColor = vec4(%.4f, %.4f, %.4f, 1.0); }\n",
                  static_cast<double>(r), static_cast<double>(g), static_cast<double>(b));
    return writeStoryShader(storyDir, path, vertex, fragment);
}

} // namespace kelvo::test
