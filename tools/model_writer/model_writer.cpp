/*
 * Builds models in memory, from code or from a line-based text, and serialises them to bytes. The
 * add functions append to the model's arrays, and the cube and the bar are put together from them.
 * The text parser gathers a mesh's vertex data in local vectors and stores it when the next mesh
 * begins or the text ends, which is also when bind matrices and CPU skinning records are made.
 * Those records travel beside the model, in mesh order, to the writer.
 */
#include "model_writer.h"

#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "deformer/deformer_writer.h"

#include <cstdio>
#include <sstream>

namespace kelvo::tools {

namespace {

// Replaces the old contents, so an empty input empties the attribute.
void setArray(Array<f32>& out, const std::vector<f32>& in) {
    out.resize(static_cast<u32>(in.size()));
    for (u32 i = 0; i < in.size(); ++i) {
        out[i] = in[i];
    }
}

// Rebuilds the mask from scratch: bit a is set when attribute a has data, so filling only
// attributes 0 and 2 gives 1 + 4 = 5. It has to run again after attributes are added or emptied,
// or the mask no longer matches the arrays.
void refreshMask(ModelMesh& mesh) {
    mesh.vertices.mask = 0;
    for (u32 a = 0; a < VA_COUNT; ++a) {
        if (!mesh.vertices.attributes[a].isEmpty()) {
            mesh.vertices.mask |= 1u << a;
        }
    }
}

// The offsets go into the last element of each of the first three groups of four.
Matrix4 translation(f32 x, f32 y, f32 z) {
    Matrix4 m = mat4Identity();
    m.m[3] = x;
    m.m[7] = y;
    m.m[11] = z;
    return m;
}

} // namespace

// The four arrays are parallel and must grow together; a transform's index is its position in
// them. A parent of -1 marks a root.
void addTransform(ModelResource& model, const char* name, i16 parent, const Matrix4& rest) {
    model.restTransforms.pushBack(rest);
    model.transformNames.pushBack(String(name));
    model.transformProperties.pushBack(String(""));
    model.parents.pushBack(parent);
}

void addMaterial(ModelResource& model, const char* name) {
    Material* material = new Material();
    material->setName(name);
    material->setPassCount(1);
    // A pass needs a shader address: a record without one does not read.
    material->getPass(0)->setShader(Uri("common:shaders/flat.shd"), ResourceHandle());
    // The count is read before the material is pushed, so it is the new material's index: 0 for
    // the first one.
    model.materialIndexMap.insert(fnv1aHash(name), model.materials.count());
    model.materials.pushBack(material);
}

// Positions are flat x, y, z triples. The mesh gets a single range that covers all its indices.
// The returned pointer is the one stored in the model, so a caller can go on filling the mesh.
ModelMesh* addMesh(ModelResource& model, const std::vector<f32>& positions, const std::vector<u16>& indices,
                   i16 transform) {
    ModelMesh* mesh = new ModelMesh();
    setArray(mesh->vertices.attributes[VA_POSITION], positions);
    refreshMask(*mesh);
    mesh->indices.resize(static_cast<u32>(indices.size()));
    for (u32 i = 0; i < indices.size(); ++i) {
        mesh->indices[i] = indices[i];
    }
    mesh->indexCount = static_cast<u32>(indices.size());
    mesh->transforms.pushBack(transform);
    ModelRange range;
    range.count = mesh->indexCount;
    mesh->ranges.pushBack(range);
    model.meshes.pushBack(mesh);
    return mesh;
}

// The bits of a corner's number choose the signs of x, y and z, and h is half the edge length.
// Corner 5, binary 101, lies at (h, -h, h).
std::unique_ptr<ModelResource> makeCube(f32 h, bool withMaterial) {
    auto model = std::make_unique<ModelResource>();
    if (withMaterial) {
        addMaterial(*model, "cube");
    }
    addTransform(*model, "root", -1, mat4Identity());
    std::vector<f32> p;
    for (u32 i = 0; i < 8; ++i) {
        p.push_back((i & 1) ? h : -h);
        p.push_back((i & 2) ? h : -h);
        p.push_back((i & 4) ? h : -h);
    }
    // Two triangles for each of the six faces, 36 indices in all. The corners are ordered so that
    // the cross product of a triangle's edges points out of the cube.
    const std::vector<u16> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    addMesh(*model, p, idx, 0);
    return model;
}

// A bar from x = 0 to x = 2 with two bones, the second one unit along x from the first. The
// vertices at x = 0 follow bone 0 and those at x = 2 follow bone 1, each with full weight.
std::unique_ptr<ModelResource> makeSkinnedBar(bool withMaterial) {
    auto model = std::make_unique<ModelResource>();
    if (withMaterial) {
        addMaterial(*model, "bar");
    }
    addTransform(*model, "bone0", -1, mat4Identity());
    addTransform(*model, "bone1", 0, translation(1.0f, 0.0f, 0.0f));
    std::vector<f32> p;
    std::vector<f32> w;
    std::vector<f32> b;
    for (u32 i = 0; i < 8; ++i) {
        const f32 x = (i & 1) ? 2.0f : 0.0f;
        p.push_back(x);
        p.push_back((i & 2) ? 0.25f : -0.25f);
        p.push_back((i & 4) ? 0.25f : -0.25f);
        w.insert(w.end(), {1.0f, 0.0f, 0.0f, 0.0f});
        b.insert(b.end(), {x < 1.0f ? 0.0f : 1.0f, 0.0f, 0.0f, 0.0f});
    }
    // Only the two long sides at z = -0.25 and z = 0.25 get triangles; the bar is open elsewhere.
    const std::vector<u16> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6};
    ModelMesh* mesh = addMesh(*model, p, idx, 0);
    setArray(mesh->vertices.attributes[VA_BLEND_WEIGHTS], w);
    setArray(mesh->vertices.attributes[VA_BLEND_INDICES], b);
    // addMesh set the mask when there were only positions, so it is rebuilt to take in weights and
    // bones.
    refreshMask(*mesh);
    mesh->boneList = 0;
    mesh->bindMatrices.pushBack(mat4Identity());
    // A bind matrix is the inverse of the bone's rest pose in model space, in the order of the
    // bone list. Bone 1 rests at x = 1, so a vertex at x = 2 becomes 1 in the bone's space, and
    // the rest pose takes it back to 2.
    mesh->bindMatrices.pushBack(translation(-1.0f, 0.0f, 0.0f));
    Array<u16> list;
    list.pushBack(0);
    list.pushBack(1);
    model->boneLists.pushBack(list);
    return model;
}

// Returns an empty vector if the model refuses to be written. The sizes, data pointers and kinds
// are parallel arrays indexed by mesh, and the data pointers refer into the caller's records,
// which must stay alive and unchanged during the call.
std::vector<u8> writeModel(ModelResource& model, u32 version, const std::vector<ModelDeformerBytes>* deformers,
                           const char* sourcePath) {
    std::vector<u32> sizes;
    std::vector<const u8*> data;
    std::vector<u32> kinds;
    if (deformers != nullptr) {
        for (const ModelDeformerBytes& d : *deformers) {
            sizes.push_back(static_cast<u32>(d.record.size()));
            data.push_back(d.record.empty() ? nullptr : d.record.data());
            kinds.push_back(d.kind);
        }
        // Meshes without a record are padded with size 0 and a null pointer, so that the arrays
        // reach up to the last mesh.
        while (sizes.size() < model.meshes.count()) {
            sizes.push_back(0);
            data.push_back(nullptr);
            kinds.push_back(0);
        }
    }
    MemoryStream out;
    if (!model.write(out, deformers != nullptr ? sizes.data() : nullptr, deformers != nullptr ? data.data() : nullptr,
                     deformers != nullptr ? kinds.data() : nullptr, sourcePath, version)) {
        return {};
    }
    return std::vector<u8>(out.buffer().data(), out.buffer().data() + out.position());
}

// Without a place for deformer records, a "skin" line makes the parse fail.
std::unique_ptr<ModelResource> parseModelText(const std::string& text, std::string* error) {
    return parseModelText(text, error, nullptr);
}

// Returns null on an error, with the line number in the message. Deformers may be null; otherwise
// the list is cleared and ends up with one element per mesh, empty for those without "skin".
std::unique_ptr<ModelResource> parseModelText(const std::string& text, std::string* error,
                                              std::vector<ModelDeformerBytes>* deformers) {
    auto model = std::make_unique<ModelResource>();
    if (deformers != nullptr) {
        deformers->clear();
    }
    bool skin = false; // the current mesh is skinned on the CPU
    std::istringstream lines(text);
    std::string line;
    ModelMesh* mesh = nullptr;
    std::vector<f32> positions, normals, uvs, weights, bones;
    u32 lineNumber = 0;
    // The model-space rest matrix of a transform: its parents' applied after it.
    auto modelSpace = [&](u32 t) {
        Matrix4 m = model->restTransforms[t];
        // The guard ends the walk after as many steps as there are transforms, so parents that
        // form a loop cannot hang it. A bone at x = 1 under a root at x = 2 comes out at x = 3.
        for (u32 guard = 0; model->parents[t] >= 0 && guard < model->parents.count(); ++guard) {
            t = static_cast<u32>(model->parents[t]);
            Matrix4 out;
            mat4Multiply(&out, m, model->restTransforms[t]);
            m = out;
        }
        return m;
    };
    // Null when the mesh is complete, else what is wrong with it.
    auto finishMesh = [&]() -> const char* {
        // The first "mesh" line arrives here with no mesh to finish.
        if (mesh == nullptr) {
            return nullptr;
        }
        setArray(mesh->vertices.attributes[VA_POSITION], positions);
        setArray(mesh->vertices.attributes[VA_NORMAL], normals);
        setArray(mesh->vertices.attributes[VA_TEXCOORD], uvs);
        setArray(mesh->vertices.attributes[VA_BLEND_WEIGHTS], weights);
        setArray(mesh->vertices.attributes[VA_BLEND_INDICES], bones);
        refreshMask(*mesh);
        mesh->indexCount = mesh->indices.count();
        // A skinned mesh binds each bone of its list at that bone's rest pose.
        if (mesh->boneList >= 0 && mesh->bindMatrices.isEmpty()) {
            // The list is looked up only now, so its "bonelist" line may stand after the "bones"
            // line that names it, as long as it comes before the mesh is finished.
            if (static_cast<u32>(mesh->boneList) >= model->boneLists.count()) {
                return "names a bone list the model does not have";
            }
            for (u16 bone : model->boneLists[static_cast<u32>(mesh->boneList)]) {
                if (bone >= model->restTransforms.count()) {
                    return "names a bone the model does not have";
                }
                Matrix4 bind;
                // Bind matrices are pushed in list order, one per bone. A rest pose without an
                // inverse, such as a zero scale, cannot be bound.
                if (!mat4InverseOf(&bind, modelSpace(bone))) {
                    return "has a bone whose rest pose cannot be inverted";
                }
                mesh->bindMatrices.pushBack(bind);
            }
        }
        if (deformers != nullptr) {
            // The next mesh has not been added yet, so the last element belongs to the mesh being
            // finished, and back() below relies on that.
            deformers->resize(model->meshes.count());
        }
        if (skin) {
            // An identity resampling: every output vertex is its own source
            // vertex, skinned by the mesh's blend weights and bones.
            const u32 v = static_cast<u32>(positions.size() / 3);
            // Positions and normals take 3 floats per vertex, weights and bones 4 each. Eight
            // vertices therefore need 24 positions, 24 normals, 32 weights and 32 bones.
            if (v == 0 || normals.size() != positions.size() || weights.size() != v * 4u || bones.size() != v * 4u) {
                return "is skinned without a normal, weights and bones for every position";
            }
            WeightedDeformerRecord r;
            r.sourceVertexCount = v;
            r.sourceMask = 3;
            r.sources = {positions, normals};
            r.skinWeights = weights;
            for (f32 b : bones) {
                // A bone number is kept in one byte here, so it has to lie between 0 and 255.
                r.skinBones.push_back(static_cast<u8>(b));
            }
            r.counts[0] = v;
            // For two vertices this gives influence counts 1, 1, source indices 0, 1, weights 1, 1
            // and the list 0, 1.
            for (u32 i = 0; i < v; ++i) {
                r.influenceCounts.push_back(1);
                r.sourceIndices.push_back(i);
                r.weights.push_back(1.0f);
                r.lists.push_back(i);
            }
            r.listCount = 1;
            r.listLength = v;
            deformers->back().kind = 0;
            deformers->back().record = writeWeightedDeformer(r);
            // The flag is cleared along with the vectors below, so that the next mesh does not
            // inherit skinning or vertex data.
            skin = false;
        }
        positions.clear();
        normals.clear();
        uvs.clear();
        weights.clear();
        bones.clear();
        return nullptr;
    };
    // Returns a null pointer that converts to the parser's result, so a failure is one return
    // statement; the half-built model is freed with its unique_ptr.
    auto fail = [&](const char* what) {
        if (error != nullptr) {
            *error = "line " + std::to_string(lineNumber) + ": " + what;
        }
        return nullptr;
    };
    while (std::getline(lines, line)) {
        ++lineNumber;
        std::istringstream in(line);
        std::string word;
        // Blank lines and lines whose first word starts with '#' are skipped but still counted.
        if (!(in >> word) || word[0] == '#') {
            continue;
        }
        if (word == "material") {
            std::string name;
            if (!(in >> name)) {
                return fail("material needs a name");
            }
            addMaterial(*model, name.c_str());
            std::string shader;
            // A shader address is optional and replaces the one addMaterial put in.
            if (in >> shader) {
                model->materials[model->materials.count() - 1]->getPass(0)->setShader(Uri(shader.c_str()),
                                                                                     ResourceHandle());
            }
        } else if (word == "value" || word == "texture") {
            if (model->materials.isEmpty()) {
                return fail("a material line comes first");
            }
            // Parameters go to the most recent material, so their order relative to "material"
            // lines matters.
            MaterialPass* pass = model->materials[model->materials.count() - 1]->getPass(0);
            std::string uniform;
            if (!(in >> uniform)) {
                return fail("a parameter needs a uniform name");
            }
            if (word == "value") {
                std::vector<f32> values;
                f32 v = 0;
                while (in >> v) {
                    values.push_back(v);
                }
                // Sixteen floats, 64 bytes, are the most one value can hold, enough for a 4x4
                // matrix. Three numbers make a parameter of 12 bytes.
                if (values.empty() || values.size() > 16) {
                    return fail("a value needs 1 to 16 numbers");
                }
                const u32 bytes = static_cast<u32>(values.size() * 4);
                MaterialValueParameter sized(fnv1aHash(uniform.c_str()), bytes);
                sized.set(values.data(), bytes);
                MaterialParameter* p = pass->createParameter(MaterialParameter::typeValue, fnv1aHash(uniform.c_str()));
                p->byteSize = bytes;
                p->copyFrom(sized);
            } else {
                std::string address;
                if (!(in >> address)) {
                    return fail("a texture needs an address");
                }
                auto* p = static_cast<MaterialTextureParameter*>(
                    pass->createParameter(MaterialParameter::typeTexture, fnv1aHash(uniform.c_str())));
                p->setSourceUri(Uri(address.c_str()));
                p->setArraySize(1);
                const u32 sampler = kDefaultMaterialSampler;
                p->setSamplerStates(&sampler, 1);
                p->set(nullptr, 0); // the source's kind from its address: a ".kfb" is a flipbook
            }
        } else if (word == "transform") {
            std::string name;
            int parent = 0;
            // The parent is required, but the translation is not: coordinates left out stay 0.
            if (!(in >> name >> parent)) {
                return fail("transform needs a name and a parent");
            }
            f32 x = 0, y = 0, z = 0;
            in >> x >> y >> z;
            addTransform(*model, name.c_str(), static_cast<i16>(parent), translation(x, y, z));
        } else if (word == "mesh") {
            // The vectors still hold the previous mesh's data, so it must be finished before the
            // new mesh takes its place. An error in it is reported with the number of this line.
            if (const char* why = finishMesh()) {
                return fail((std::string("the mesh before ") + why).c_str());
            }
            mesh = new ModelMesh();
            model->meshes.pushBack(mesh);
            int t = 0;
            while (in >> t) {
                mesh->transforms.pushBack(static_cast<i16>(t));
            }
        } else if (word == "bonelist") {
            Array<u16> list;
            int t = 0;
            while (in >> t) {
                list.pushBack(static_cast<u16>(t));
            }
            model->boneLists.pushBack(list);
        } else if (mesh == nullptr) {
            return fail("a mesh line comes first");
        } else if (word == "v" || word == "n") {
            f32 x, y, z;
            if (!(in >> x >> y >> z)) {
                return fail("three numbers expected");
            }
            std::vector<f32>& out = word == "v" ? positions : normals;
            out.insert(out.end(), {x, y, z});
        } else if (word == "t") {
            f32 u, v;
            if (!(in >> u >> v)) {
                return fail("two numbers expected");
            }
            uvs.insert(uvs.end(), {u, v});
        } else if (word == "w") {
            // Four weights come first, then four bone numbers: "w 1 0 0 0 2 0 0 0" ties the vertex
            // fully to bone 2.
            f32 v[8];
            for (f32& f : v) {
                if (!(in >> f)) {
                    return fail("eight numbers expected");
                }
            }
            weights.insert(weights.end(), v, v + 4);
            bones.insert(bones.end(), v + 4, v + 8);
        } else if (word == "i") {
            int a, b, c;
            if (!(in >> a >> b >> c)) {
                return fail("three indices expected");
            }
            // Indices go straight into the mesh and are stored in 16 bits, so they need to lie
            // between 0 and 65535.
            mesh->indices.pushBack(static_cast<u16>(a));
            mesh->indices.pushBack(static_cast<u16>(b));
            mesh->indices.pushBack(static_cast<u16>(c));
        } else if (word == "range") {
            // Unlike addMesh, the parser adds no range of its own; a mesh gets the ranges its
            // lines give.
            ModelRange range;
            u32 m = 0;
            if (!(in >> m >> range.first >> range.count)) {
                return fail("range needs a material, a first index and a count");
            }
            range.material = static_cast<u16>(m);
            mesh->ranges.pushBack(range);
        } else if (word == "bones") {
            int list = 0;
            if (!(in >> list)) {
                return fail("bones needs a list index");
            }
            mesh->boneList = static_cast<i16>(list);
        } else if (word == "instance") {
            SRT srt = srtIdentity();
            if (!(in >> srt.position.x >> srt.position.y >> srt.position.z)) {
                return fail("instance needs a translation");
            }
            mesh->instances.pushBack(srt);
        } else if (word == "skin") {
            if (deformers == nullptr) {
                return fail("skin needs the deformer output");
            }
            // Only noted here, because the record needs all the mesh's vertices, which may still
            // follow.
            skin = true;
        } else if (word == "depthbias") {
            in >> mesh->depthBias;
        } else {
            return fail("unknown word");
        }
    }
    // No further "mesh" line finishes the last mesh, so it is done here.
    if (const char* why = finishMesh()) {
        return fail((std::string("the last mesh ") + why).c_str());
    }
    return model;
}

bool writeFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first in the condition, so the file is closed even if the write fell short.
    return std::fclose(f) == 0 && ok;
}

} // namespace kelvo::tools
