#pragma once
// Writes model files of every version the engine reads, from models built in
// code (a cube, a skinned two-bone bar) or from a small text description:
//
//   material NAME [SHADER]            a material of one pass (the flat shader
//                                     unless a shader address is given)
//   value UNIFORM F...                a value parameter (1 to 16 floats) of
//                                     the last material
//   texture UNIFORM ADDRESS           a texture (or ".kfb" flipbook) parameter
//                                     of the last material, default sampler
//   transform NAME PARENT [X Y Z]     PARENT -1 for a root; a translation
//   mesh TRANSFORM...                 a new mesh drawn at these transforms
//   v X Y Z                           a position of the current mesh
//   n X Y Z                           a normal (one per position, or none)
//   t U V                             a texture coordinate (one per position, or none)
//   w W0 W1 W2 W3 B0 B1 B2 B3         blend weights and indices
//                                     (a skinned mesh binds each bone of its
//                                     list at the bone's model-space rest pose)
//   i A B C                           one triangle
//   range MATERIAL FIRST COUNT        a triangle-list range
//   bones LIST                        the current mesh is skinned with list LIST
//   bonelist T...                     a bone list of transform indices
//   instance X Y Z                    a copy of the current mesh moved by X Y Z
//   skin                              the current mesh is skinned on the CPU: a
//                                     deformer over its positions, normals, blend
//                                     weights and indices (all of them needed)
//   depthbias B
//
// Lines starting with '#' and blank lines are ignored.

#include "engine/core/types.h"
#include "engine/resource/model_resource.h"

#include <memory>
#include <string>
#include <vector>

namespace kelvo::tools {

// Deformer bytes of one mesh (the record after the kind word), as the
// deformer writer gives them.
struct ModelDeformerBytes {
    u32 kind = 0;
    std::vector<u8> record;
};

// Built in code. A cube of half size h around the origin: transform "root",
// one mesh of 8 vertices, 36 indices and one range over material "cube"
// (when withMaterial).
std::unique_ptr<ModelResource> makeCube(f32 h, bool withMaterial = true);
// A bar along x from 0 to 2: transforms "bone0" (root) and "bone1" (at x = 1,
// child of bone0), one mesh skinned to both through bone list 0, 8 vertices
// (those with x < 1 weighted to bone0, the others to bone1), bind matrices
// the inverses of the bones' model-space rest matrices.
std::unique_ptr<ModelResource> makeSkinnedBar(bool withMaterial = true);

// Appends a mesh to model (one copy in every array; instances as given).
ModelMesh* addMesh(ModelResource& model, const std::vector<f32>& positions, const std::vector<u16>& indices,
                   i16 transform);
// Appends a transform.
void addTransform(ModelResource& model, const char* name, i16 parent, const Matrix4& rest);
// Appends a material of one pass (shader "common:shaders/flat.shd"), named name.
void addMaterial(ModelResource& model, const char* name);

// The file bytes at version (every version 0x20029 to 0x2002E), with
// deformer bytes per mesh (empty records for meshes without) and, for a
// variant, the source address. Empty when the writer refuses the model.
std::vector<u8> writeModel(ModelResource& model, u32 version, const std::vector<ModelDeformerBytes>* deformers = nullptr,
                           const char* sourcePath = nullptr);

// The text description; null with error set for a malformed line.
std::unique_ptr<ModelResource> parseModelText(const std::string& text, std::string* error);
// The same, with the deformer bytes of every mesh (empty for meshes without
// one), as writeModel takes them; "skin" is accepted only here.
std::unique_ptr<ModelResource> parseModelText(const std::string& text, std::string* error,
                                              std::vector<ModelDeformerBytes>* deformers);

bool writeFile(const std::string& path, const std::vector<u8>& bytes);

} // namespace kelvo::tools
