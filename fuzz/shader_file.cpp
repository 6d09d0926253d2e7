// Shader files (".shd") come from story archives. The input is read as one
// through a memory stream, without GL; a file that reads is written and read
// again, and both reads must agree field by field.
//
// Seeds: the packed common shaders (written by tools/shader_pack), cuts of
// passthru.shd, and passthru.shd with its source count, first source length,
// first parameter's array size or first unit patched to large values.

#include "engine/filesystem/stream.h"
#include "engine/render/shader.h"
#include "platform/linux/android_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "shader_file: %s\n", what);
        std::abort();
    }
}

bool sameParameter(const ShaderParameter* a, const ShaderParameter* b) {
    if (a->kind != b->kind || a->floatWidth != b->floatWidth || a->automaticId != b->automaticId ||
        a->arraySize != b->arraySize || a->byteSize != b->byteSize || a->elementSize != b->elementSize ||
        a->nameHash != b->nameHash || std::strcmp(a->name.text(), b->name.text()) != 0 ||
        a->units.count() != b->units.count()) {
        return false;
    }
    for (u32 j = 0; j < a->units.count(); ++j) {
        if (a->units[j] != b->units[j] || a->units[j] >= kMaxSamplerUnit) {
            return false;
        }
    }
    return a->byteSize == a->arraySize * a->elementSize && (!a->isSampler() || a->units.count() == a->arraySize);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setAndroidLogHook(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFF) {
        return 0;
    }
    MemoryStream input(const_cast<u8*>(data), static_cast<u32>(size), static_cast<u32>(size));
    ShaderGL_ES2 first;
    if (!first.read(input)) {
        check(first.uniformCount() == 0 && first.automaticCount() == 0 && first.sourceCount() == 0,
              "a failed read keeps part of the file");
        return 0;
    }
    MemoryStream written;
    first.write(written);
    MemoryStream again(written.buffer().data(), written.buffer().size(), written.buffer().size());
    ShaderGL_ES2 second;
    check(second.read(again), "a written file does not read back");
    check(std::strcmp(first.uri().text(), second.uri().text()) == 0, "the address differs");
    check(first.getAttributeMask() == second.getAttributeMask() && first.getSortId() == second.getSortId() &&
              first.flags() == second.flags(),
          "the header differs");
    check(first.sourceCount() == second.sourceCount(), "the source count differs");
    for (u32 i = 0; i < first.sourceCount(); ++i) {
        check(first.sourceTag(i) == second.sourceTag(i) && std::strcmp(first.source(i), second.source(i)) == 0,
              "a source differs");
    }
    check(first.uniformCount() == second.uniformCount() && first.automaticCount() == second.automaticCount(),
          "the parameter counts differ");
    for (u32 i = 0; i < first.uniformCount(); ++i) {
        check(sameParameter(first.uniform(i), second.uniform(i)), "a material uniform differs");
        u32 index = 0;
        check(first.findUniformByHash(first.uniform(i)->nameHash, &index) && index < first.uniformCount(),
              "a material uniform is not found");
    }
    for (u32 i = 0; i < first.automaticCount(); ++i) {
        check(sameParameter(first.automatic(i), second.automatic(i)), "an automatic uniform differs");
    }
    // The guarded getters stay inside the lists.
    check(first.getUniformKind(first.uniformCount()) == 0 && first.getUniformByteSize(0xFFFFFFFFu) == 0,
          "a getter answers past the list");
    return 0;
}
