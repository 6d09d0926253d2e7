/*
 * Reads a bundle of materials from a stream, owns them and finds them by name hash. load opens the
 * file and hands over to read, which creates one Material per record and enters each in both an
 * array and a hash map. The array owns the objects and the map only borrows them, so both are
 * emptied together in clearContent, which unload, the destructor and a failed read share.
 */
#include "engine/resource/posteffect_resource.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material.h"

namespace kelvo {

KELVO_DEFINE_TYPE(PosteffectResource, "PosteffectResource", Resource::typeRecord())

PosteffectResource::PosteffectResource() = default;

PosteffectResource::~PosteffectResource() { clearContent(); }

void PosteffectResource::clearContent() {
    // Only the array's pointers are deleted; the map holds the same ones, and deleting through
    // both would free each material twice.
    for (Material* material : m_materials) {
        delete material;
    }
    m_materials.release();
    m_effects.release();
}

void PosteffectResource::unload() { clearContent(); }

bool PosteffectResource::read(Stream& stream, const char* name) {
    clearContent();
    stream.clearError();
    // Signed on purpose of the format: a byte of 0x80 or more reads as negative, so 0xFF gives -1
    // and an empty bundle, which counts as success.
    i8 count = 0;
    if (stream.read(&count, 1, 1) != 1) {
        KELVO_LOG_WRN("PosteffectResource: %s has no effect count\n", name);
        return false;
    }
    if (count < 1) {
        return true;
    }
    const u32 n = static_cast<u32>(count);
    m_materials.reserve(n);
    m_effects.initBuckets(n);
    for (u32 i = 0; i < n; ++i) {
        Material* material = new Material();
        // Pushed first so that a failed record is freed with the rest.
        m_materials.pushBack(material);
        if (!material->read(stream)) {
            KELVO_LOG_WRN("PosteffectResource: effect %u of %u in %s cannot be read\n", i + 1, n, name);
            clearContent();
            return false;
        }
        m_effects.insert(fnv1aHash(material->name().text()), material);
    }
    return true;
}

bool PosteffectResource::load(const char* path, u32) {
    if (path == nullptr) {
        return false;
    }
    clearContent();
    FileStream stream(FileSystemRegistry::getDefault(), path, "rb");
    if (!stream.isOpen()) {
        KELVO_LOG_WRN("PosteffectResource: cannot open %s\n", path);
        return false;
    }
    const bool ok = read(stream, path);
    stream.close();
    return ok;
}

Material* PosteffectResource::findEffectByHash(u32 nameHash) const {
    // findValue returns a pointer to the stored pointer, or null when the hash is absent, hence
    // the extra dereference.
    Material* const* found = m_effects.findValue(nameHash);
    return found != nullptr ? *found : nullptr;
}

Material* PosteffectResource::findEffect(const char* name) const {
    return name != nullptr ? findEffectByHash(fnv1aHash(name)) : nullptr;
}

void PosteffectResource::prepareMaterials() {
    for (Material* material : m_materials) {
        material->prepare();
    }
}

PosteffectResource* PosteffectResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<PosteffectResource>(loadNow);
}

} // namespace kelvo
