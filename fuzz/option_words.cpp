// Option words come from the host's prepare call: the text is parsed with the
// capability table and with a table holding every argument type, then applied
// as "-cap" overrides.

#include "engine/core/options.h"
#include "platform/android/device_caps.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void quiet(void*, int, const char*, const char*) {}

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = []() {
        kelvo::setAndroidLogHook(&quiet, nullptr); // warnings are expected here
        kelvo::DeviceCaps::create();
        return true;
    }();
    (void)initialised;
    std::string line(reinterpret_cast<const char*>(data), size); // stops at a NUL for the parser

    using kelvo::OptionArg;
    using kelvo::OptionParser;
    using kelvo::OptionSpec;
    OptionArg cap = OptionArg::makeString("");
    OptionSpec capTable[] = {OptionSpec::make("cap", nullptr, &cap, 1, "-cap <capability>"),
                             OptionSpec::end()};
    OptionArg args[4] = {OptionArg::makeString("d"), OptionArg::makeNumber(1.0f),
                         OptionArg::makeBool(false), OptionArg::makeString("")};
    OptionSpec typedTable[] = {OptionSpec::make("all", "a", args, 4, "-all <s> <n> <b> <s>"),
                               OptionSpec::make("num", nullptr, args + 1, 1, "-num <n>"),
                               OptionSpec::make("flag", "f", args + 2, 1, "-flag <b>"),
                               OptionSpec::make("none", nullptr, nullptr, 0, "-none"),
                               OptionSpec::make("must", nullptr, args, 1, "-must <s>"),
                               OptionSpec::end()};
    typedTable[4].m_required = 1;

    const OptionSpec* tables[] = {capTable, typedTable};
    for (const OptionSpec* table : tables) {
        OptionParser parser;
        parser.parse(table, line.c_str());
        check(strlen(parser.errorText()) <= 254);
        check(parser.errorCode() <= 3);
        for (const OptionSpec* entry = table; entry->m_name != nullptr; ++entry) {
            for (const char* name : {entry->m_name, entry->m_altName}) {
                if (name == nullptr) {
                    continue;
                }
                kelvo::u32 count = parser.count(name);
                parser.isSet(name);
                for (kelvo::u32 k = 0; k <= count; ++k) {
                    for (kelvo::u32 a = 0; a <= 4; ++a) {
                        const void* value = parser.getValue(name, k, a);
                        check(k < count || value == nullptr);
                        if (value != nullptr && entry->m_args[a].m_type == OptionArg::Text) {
                            check(strlen(static_cast<const char*>(value)) <= OptionArg::kMaxText);
                        }
                    }
                }
            }
        }
    }

    kelvo::DeviceCaps* caps = kelvo::DeviceCaps::instance();
    caps->parseCapOptions(line.c_str());
    for (kelvo::u32 i = 0; i <= kelvo::DeviceCaps::kCount; ++i) {
        caps->getInt(i, 0);
        caps->getFloat(i, 0.0f);
        caps->getBool(i, false);
        caps->getString(i, kelvo::String(""));
        if (const kelvo::Capability* value = caps->get(i)) {
            check(value->type() == kelvo::Capability::Text);
            value->toString();
        }
    }
    return 0;
}
