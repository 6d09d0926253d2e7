// Option words come from the host's prepare call: the text is parsed with the
// capability table and with a table holding every argument type, then applied
// as "-cap" overrides; split at blanks (a word of the one byte 0x01 standing
// for a null word), it is walked with the word cursor both application
// passes read, each word through the shared number and boolean readers.

#include "engine/core/option_words.h"
#include "engine/core/options.h"
#include "platform/android/device_caps.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void quiet(void*, int, const char*, const char*) {}

// Traps instead of using assert, so the checks still stop the run in a build that defines NDEBUG.
void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs once per process, on the first input, so the capability instance
    // used at the end exists before anything asks for it.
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
    // The rows below share this array: "all" takes the four entries in order, while "num" and
    // "flag" start at entries 1 and 2. Reordering it changes the argument types of several options
    // at once.
    OptionArg args[4] = {OptionArg::makeString("d"), OptionArg::makeNumber(1.0f),
                         OptionArg::makeBool(false), OptionArg::makeString("")};
    OptionSpec typedTable[] = {OptionSpec::make("all", "a", args, 4, "-all <s> <n> <b> <s>"),
                               OptionSpec::make("num", nullptr, args + 1, 1, "-num <n>"),
                               OptionSpec::make("flag", "f", args + 2, 1, "-flag <b>"),
                               OptionSpec::make("none", nullptr, nullptr, 0, "-none"),
                               OptionSpec::make("must", nullptr, args, 1, "-must <s>"),
                               OptionSpec::end()};
    // Row 4 is "must", picked by position, so a row inserted above it would make another option
    // the required one.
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
                // Both loops go one step too far on purpose: occurrence k equal to count must give
                // null, and a reaches 4 although no option has more than four arguments.
                for (kelvo::u32 k = 0; k <= count; ++k) {
                    for (kelvo::u32 a = 0; a <= 4; ++a) {
                        const void* value = parser.getValue(name, k, a);
                        check(k < count || value == nullptr);
                        // The null test has to come first: "none" has no argument array, so m_args
                        // may be indexed only once getValue has returned something for that a.
                        if (value != nullptr && entry->m_args[a].m_type == OptionArg::Text) {
                            check(strlen(static_cast<const char*>(value)) <= OptionArg::kMaxText);
                        }
                    }
                }
            }
        }
    }

    // Starts with one empty string so that back() is valid at the first byte. Two blanks in a row
    // leave an empty text, dropped below: "a", two blanks, "b" gives three texts but two words.
    std::vector<std::string> texts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == ' ' || data[i] == '\t' || data[i] == '\n') {
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    // These pointers borrow from texts, which must not change while a cursor reads them.
    std::vector<const char*> words;
    for (const std::string& t : texts) {
        if (!t.empty()) {
            words.push_back(t == "\x01" ? nullptr : t.c_str());
        }
    }
    // Half the words counted: the cursor must never look past its count.
    for (kelvo::u32 count : {static_cast<kelvo::u32>(words.size()), static_cast<kelvo::u32>(words.size() / 2)}) {
        kelvo::OptionWords cursor(words.data(), count);
        kelvo::u32 taken = 0;
        while (!cursor.done()) {
            const char* peeked = cursor.peek();
            // Words at even positions are taken with next, those at odd positions with nextValue,
            // which may refuse only a word starting with '-'. For "-a -b", nextValue may return
            // null at "-b", and next must then yield that same word.
            const char* word = (taken % 2 == 0) ? cursor.next() : cursor.nextValue();
            if (word == nullptr) {
                check(peeked != nullptr && peeked[0] == '-');
                word = cursor.next();
            }
            // Holds for null words too: the cursor has to hand them out as a non-null pointer, the
            // same from peek and from the call that takes it.
            check(word == peeked && word != nullptr);
            kelvo::readOptionUnsigned(word);
            kelvo::readOptionFloat(word);
            kelvo::isOptionOn(word);
            // Also ends the walk if done never turns true.
            check(++taken <= count);
        }
        check(cursor.next() == nullptr && cursor.peek() == nullptr);
    }

    kelvo::DeviceCaps* caps = kelvo::DeviceCaps::instance();
    caps->parseCapOptions(line.c_str());
    // Includes kCount itself, one past the last index, to exercise the getters out of range.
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
