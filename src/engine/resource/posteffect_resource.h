#pragma once
// Post-effect bundles (".pfb"): a list of named materials, one per effect,
// looked up by name when a view or the render graph builds its post-effect
// passes. The engine's own bundle "common:shaders/posteffects/effects.pfb"
// holds "overlay" and "downsample".
//
// File (no common header): one signed byte N, the effect count (1 to 127;
// zero or negative is an empty bundle), then N material records.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/resource/resource.h"

namespace kelvo {

class Material;
class Stream;

class PosteffectResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    PosteffectResource();
    // Unloads first.
    ~PosteffectResource() override;

    // Reads the bundle at path from the default file system. False for a
    // null path, a file that does not open, or a record that is cut short or
    // refused by the material reader (logged); what was read is freed then.
    bool load(const char* path, u32 groupId) override;
    // Destroys the materials and frees the map.
    void unload() override;

    // The bundle from a stream; name is what errors are logged with. On
    // false the bundle is empty.
    bool read(Stream& stream, const char* name);

    // The material whose name has the same FNV-1a hash (the later of two of
    // one name), or null.
    Material* findEffect(const char* name) const;
    Material* findEffectByHash(u32 nameHash) const;
    // Prepares every material (resolves programs, acquires textures).
    void prepareMaterials();

    u32 getEffectCount() const { return m_materials.count(); }
    Material* getEffect(u32 i) const { return i < m_materials.count() ? m_materials[i] : nullptr; }

    // The loaded bundle of a handle made for this type, loading it when it
    // must; null otherwise.
    static PosteffectResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

private:
    void clearContent();

    Array<Material*> m_materials;
    HashMap<Material*> m_effects;
};

} // namespace kelvo
