// lua_binding_seeds OUT_DIR FILE...: the seeds of fuzz/lua_bindings. Each
// FILE becomes OUT_DIR/<its name without extension>: a fixture script
// (".lua") by its "--@ " lines, any other file by all its lines (the call
// text of support/binding_calls.h). Binding suites run it over their fixture
// scripts: build/test/fuzz/lua_binding_seeds fuzz/corpus/lua_bindings
// tests/engine/lua/lapi/scripts/*.lua

#include "support/binding_calls.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lua_binding_seeds OUT_DIR FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read\n", path.c_str());
            status = 1;
            continue;
        }
        std::ostringstream text;
        text << in.rdbuf();
        const bool fixture = path.size() > 4 && path.compare(path.size() - 4, 4, ".lua") == 0;
        std::vector<kelvo::u8> bytes;
        std::string error;
        if (!kelvo::fuzz::encodeCalls(text.str(), fixture, &bytes, &error)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            status = 1;
            continue;
        }
        if (bytes.empty()) {
            std::fprintf(stderr, "%s: no calls\n", path.c_str());
            status = 1;
            continue;
        }
        std::string name = path.substr(path.find_last_of('/') + 1);
        name = name.substr(0, name.find_last_of('.'));
        const std::string out = std::string(argv[1]) + "/" + name;
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "%s: cannot write\n", out.c_str());
            status = 1;
        }
    }
    return status;
}
