// The start of a resource file: the input as a stream through the common
// header reader, then as a resource reference (type hash and address) read
// against a resource manager with one registered type. A reference read never
// loads anything, a reader never consumes bytes past the input, and every
// input meets an empty registry and address table.

#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

int s_loads = 0;

class FuzzResource : public Resource {
public:
    KELVO_DECLARE_TYPE();
    bool load(const char*, u32) override {
        ++s_loads;
        return false;
    }
    void unload() override {}
};

KELVO_DEFINE_TYPE(FuzzResource, "FuzzResource", Resource::typeRecord())

// The services live for the process; kept here too, so that they stay
// reachable after the registry's own tables are gone at exit.
ResourceFactoryService* s_factories = nullptr;

ResourceManager* manager() {
    static ResourceManager* s_manager = [] {
        ServiceRegistry::init();
        ResourceManager* made = getResourceManager();
        s_factories = getResourceFactoryService();
        s_factories->registerType<FuzzResource>();
        return made;
    }();
    return s_manager;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Reads one reference from stream and checks what it may have made.
void readReference(MemoryStream& stream, u32 size) {
    ResourceHandle handle;
    bool valid = handle.read(stream);
    check(stream.position() <= size);
    check(valid == handle.isValid());
    if (valid) {
        check(handle.getTypeHash() == FuzzResource::typeRecord()->hash());
        check(handle.getState() == Resource::stateUnloaded);
        check(handle.useCount() == 2);
        check(handle.getUri().hash() == handle.getUriHash());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    ResourceManager* resources = manager();
    const u32 n = static_cast<u32>(size);
    // One spare byte behind the input: a reader that goes past the stream's
    // size would read it without ASan noticing, so the positions are checked.
    std::vector<u8> bytes(data, data + size);
    bytes.push_back(0);

    // A header, then a reference behind it, as a resource file has them.
    MemoryStream file(bytes.data(), n, n);
    FuzzResource probe;
    i32 version = probe.readHeader(file, 0, 100);
    check(version >= -1 && version <= 100);
    check(file.position() <= n && file.position() % 4 == 0 && file.position() <= kResourceHeaderSize);
    if (version >= 0) {
        check(file.position() == kResourceHeaderSize);
    }
    readReference(file, n);

    // The whole input as a reference.
    MemoryStream reference(bytes.data(), n, n);
    readReference(reference, n);

    check(s_loads == 0);
    resources->releaseAll();
    check(resources->registryCount() == 0);
    resources->uriManager()->clear();
    return 0;
}
