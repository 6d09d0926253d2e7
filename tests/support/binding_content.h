#pragma once
// Content for binding suites, written into a story directory by the writers
// in tools/ (each from the writer's text form, see the writer's header).
// path is relative to the story directory, so a file written at "models/m"
// is "story:models/m" to the script. Each returns false after recording a
// gtest failure with the writer's message.
//
// Not for the JVM suites (their support library does not link the writers).

#include <string>

namespace kelvo::test {

// A model from the model writer's text (version 0x2002E). With shaderUri,
// every material's first pass draws with that program, culling and depth
// test off (the writer's own materials name "common:shaders/flat.shd").
bool writeStoryModel(const std::string& storyDir, const std::string& path, const std::string& text,
                     const char* shaderUri = nullptr);
// A ".shd" program from GLSL ES 1.00 sources (the shader packer's scan).
bool writeStoryShader(const std::string& storyDir, const std::string& path, const std::string& vertex,
                      const std::string& fragment);
// A program drawing a_position through u_worldViewProjMatrix in one colour
// (r, g, b in 0..1).
bool writeStoryFlatShader(const std::string& storyDir, const std::string& path, float r, float g, float b);
// A clip from the animation writer's text.
bool writeStoryClip(const std::string& storyDir, const std::string& path, const std::string& text);
// A particle system from the particle writer's text.
bool writeStoryParticles(const std::string& storyDir, const std::string& path, const std::string& text);
// Any other file (a shader from the shader fixture's writeShaderBytes, a text).
bool writeStoryFile(const std::string& storyDir, const std::string& path, const std::string& bytes);

// Ready-made texts.
// One flat-shaded triangle (0,0,0) (1,0,0) (0,1,0), material "flat", transform "root".
extern const char* const kTriangleModelText;
// Three bones "root" > "b1" > "b2" (at y = 1 and 2), materials "m0" and "m1",
// two triangles skinned rigidly (one per material, to b1 and b2).
extern const char* const kThreeBoneModelText;
// 30 frames at 30 per second: "b1" turns about z; custom attribute real
// (kind 0) "m0" "u_alpha" keyed 0 to 1.
extern const char* const kThreeBoneClipText;
// A small emitter: 40 particles a second, life 1 to 2, white, no fields.
extern const char* const kParticleText;

} // namespace kelvo::test
