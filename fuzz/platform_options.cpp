// The platform option parser over any words: the input is split at blanks
// and line ends into words (any other bytes stay in them; a word of the one
// byte 0x01 stands for a null word), which a fresh test application parses.
// Nothing may be read past the words, the sizes after the walk follow the
// rule that a latitude-longitude size of 0 takes the window's, and a parse
// of no words afterwards leaves exactly the defaults.

#include "engine/lua/application_base.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

class FuzzApplication : public ApplicationBase {
public:
    bool start() override { return true; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void rotation(u32) override {}
    void update() override {}
    void render() override {}
    bool loadStory() override { return true; }
};

bool isBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> texts;
    std::string word;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || isBlank(data[i])) {
            if (!word.empty()) {
                texts.push_back(word);
                word.clear();
            }
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    // Each word in a block of its own size, so a read past it is seen.
    std::vector<char*> words;
    for (const std::string& t : texts) {
        if (t == "\x01") {
            words.push_back(nullptr);
            continue;
        }
        char* w = static_cast<char*>(std::malloc(t.size() + 1));
        std::copy(t.begin(), t.end(), w);
        w[t.size()] = 0;
        words.push_back(w);
    }
    FuzzApplication app;
    if (!app.parseArgs(words.data(), static_cast<u32>(words.size()))) {
        std::abort();
    }
    if (app.m_latlongWidth == 0 && app.m_width != 0) {
        std::abort();
    }
    if (app.m_latlongHeight == 0 && app.m_height != 0) {
        std::abort();
    }
    PlatformOptions defaults; // as every parse ends: the latitude-longitude size takes the window's
    defaults.m_latlongWidth = defaults.m_width;
    defaults.m_latlongHeight = defaults.m_height;
    if (!app.parseArgs(nullptr, 0) || !(app.platformOptions() == defaults)) {
        std::abort();
    }
    for (char* w : words) {
        std::free(w);
    }
    return 0;
}
