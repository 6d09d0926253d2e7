// A scene transform's stream record: the input read into a new transform,
// written, then the written record read into another transform and written
// again. Bad input never reads past the bytes or allocates by a lying count,
// and what was read once writes back byte for byte.

#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/scene/sg_factory.h"
#include "engine/scene/sg_node.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The component factory service lives for the process; kept here too, so
// that it stays reachable after the registry's own tables are gone at exit.
SGComponentFactoryService* s_factories = nullptr;

void services() {
    if (s_factories == nullptr) {
        ServiceRegistry::init();
        s_factories = getSGComponentFactoryService();
    }
}

std::vector<u8> written(const SGTransform& node) {
    MemoryStream out;
    node.write(out);
    const Buffer& b = out.buffer();
    return std::vector<u8>(b.data(), b.data() + b.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    services();
    const u32 n = static_cast<u32>(size);
    // One spare byte behind the input, so a reader that goes past the
    // stream's size is caught by the position check rather than missed.
    std::vector<u8> bytes(data, data + size);
    bytes.push_back(0);

    MemoryStream in(bytes.data(), n, n);
    SGTransform* node = new SGTransform();
    node->read(in);
    check(in.position() <= n);
    check(node->components().isEmpty()); // no component has a factory
    std::vector<u8> first = written(*node);

    std::vector<u8> copy = first;
    copy.push_back(0);
    MemoryStream again(copy.data(), static_cast<u32>(first.size()), static_cast<u32>(first.size()));
    SGTransform* second = new SGTransform();
    check(second->read(again));
    check(again.position() == first.size());
    check(written(*second) == first);

    delete node;
    delete second;
    return 0;
}
