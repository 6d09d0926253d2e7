/*
 * Parses a command line against a table of option specs and keeps the outcome as records that can
 * be queried by name. The text is split into words, then each table row scans all the words; a
 * match has its arguments read into a copy of the row, and that copy is stored under the main and
 * the alternative name. Optional rows that were not given are stored with their defaults, so
 * lookups treat both cases alike. The records belong to the parser and are replaced by the next
 * parse, which ends the life of pointers handed out by getValue.
 */
#include "engine/core/options.h"

#include "engine/core/hash.h"
#include "engine/core/option_words.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kelvo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits text in place into words (see parse). Word pointers go to words.
void splitWords(char* text, Array<const char*>& words) {
    // The words point into text, which therefore has to be writable and outlive them. For example,
    // -name "a b"c -v gives the words -name, a b and -v.
    char* p = text;
    while (*p != 0) {
        while (isBlank(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        if (*p == '"') {
            // A quoted word starts after its opening quotes and runs, blanks
            // included, to the next quote that is not preceded by a backslash.
            while (*p == '"') {
                ++p;
            }
            char* start = p;
            while (*p != 0 && *p != '"') {
                // An escaped quote is stepped over as a pair so that it does not end the word; the
                // backslash stays in the result. The step of 2 cannot pass the terminator, because
                // p[1] is known to be a quote.
                p += (p[0] == '\\' && p[1] == '"') ? 2 : 1;
            }
            if (*p == '"') {
                *p++ = 0;
                // Whatever sticks to the closing quote is dropped.
                while (*p != 0 && !isBlank(*p)) {
                    ++p;
                }
            }
            words.pushBack(start);
            continue;
        }
        char* start = p;
        while (*p != 0 && !isBlank(*p)) {
            ++p;
        }
        // At the end of the text p has to stay on the terminator, otherwise the outer loop would
        // read beyond the buffer.
        if (*p != 0) {
            *p++ = 0;
        }
        words.pushBack(start);
    }
}

const char* argTypeName(u32 type) { return type == OptionArg::Bool ? "Bool" : "number"; }

// The whole word as an f32 (the shared option reader); false when anything
// is left over.
bool parseNumber(const char* word, f32* out) {
    const char* end = nullptr;
    f32 value = readOptionFloat(word, &end);
    // The first test catches words with no number at all, including an empty one; the second
    // catches leftovers, as in "1.5x".
    if (end == word || *end != 0) {
        return false;
    }
    *out = value;
    return true;
}

// "on"/"true" or an integer of 1 or more give 1; "off" or an integer value of
// 0 (C atoi: leading digits, 0 without any) give 0; a negative integer fails.
bool parseBool(const char* word, u8* out) {
    if (strcasecmp(word, "on") == 0 || strcasecmp(word, "true") == 0) {
        *out = 1;
        return true;
    }
    if (strcasecmp(word, "off") == 0) {
        *out = 0;
        return true;
    }
    errno = 0;
    long value = strtol(word, nullptr, 10);
    // An unknown word such as "yes" has no digits, reads as 0 and is accepted as off, while "-1"
    // is refused.
    if (value < 0) {
        return false;
    }
    *out = value > 0 ? 1 : 0;
    return true;
}

} // namespace

OptionArg OptionArg::makeString(const char* defaultText) {
    OptionArg arg;
    arg.m_type = Text;
    if (defaultText != nullptr) {
        // Text longer than the m_text buffer is cut to fit and still terminated.
        snprintf(arg.m_text, sizeof arg.m_text, "%s", defaultText);
    }
    return arg;
}

OptionArg OptionArg::makeNumber(f32 defaultValue) {
    OptionArg arg;
    arg.m_type = Number;
    arg.m_number = defaultValue;
    return arg;
}

OptionArg OptionArg::makeBool(bool defaultValue) {
    OptionArg arg;
    arg.m_type = Bool;
    arg.m_bool = defaultValue ? 1 : 0;
    return arg;
}

OptionSpec OptionSpec::make(const char* name, const char* altName, const OptionArg* args,
                            i32 argCount, const char* help) {
    OptionSpec spec;
    spec.m_name = name;
    spec.m_altName = altName;
    if (argCount < 0) {
        argCount = 0;
    }
    if (argCount > kMaxArgs) {
        argCount = kMaxArgs;
    }
    spec.m_argCount = argCount;
    // With null args the count is kept and the arguments stay as default-constructed.
    for (i32 i = 0; i < argCount && args != nullptr; ++i) {
        spec.m_args[i] = args[i];
    }
    spec.m_help = help;
    return spec;
}

OptionSpec OptionSpec::end() { return OptionSpec(); }

OptionParser::OptionParser() { m_results.initBuckets(kDefaultBucketCount); }

OptionParser::~OptionParser() { clearRecords(); }

// The map holds indexes into m_lists, so the two are reset together; an index surviving from an
// earlier parse would refer to a deleted list.
void OptionParser::clearRecords() {
    for (RecordList* list : m_lists) {
        delete list;
    }
    m_lists.release();
    m_results.initBuckets(kDefaultBucketCount);
}

void OptionParser::setError(u32 code, const char* fmt, ...) {
    m_errorCode = code;
    va_list args;
    va_start(args, fmt);
    // One byte short of the buffer: at most 254 characters and the terminator.
    vsnprintf(m_errorText, kErrorTextSize - 1, fmt, args);
    va_end(args);
}

// Maps the name's hash to a position in m_lists. The first record for a hash creates its list and
// later ones are appended, so repeated options stay in command-line order.
void OptionParser::store(const char* name, const OptionSpec& record) {
    u32 hash = fnv1aHash(name);
    u32 index = 0;
    if (!m_results.find(hash, &index)) {
        index = m_lists.count();
        m_lists.pushBack(new RecordList());
        m_results.insert(hash, index);
    }
    m_lists[index]->pushBack(record);
}

const OptionParser::RecordList* OptionParser::findList(const char* name) const {
    u32 index = 0;
    if (!m_results.find(fnv1aHash(name), &index) || index >= m_lists.count()) {
        return nullptr;
    }
    return m_lists[index];
}

// Overwrites the arguments of entry, which is the caller's working copy, with the words that
// follow the option name. The words are taken whatever they begin with, so "-5" can serve as a
// number.
bool OptionParser::readArgs(OptionSpec& entry, const Array<const char*>& words, u32 nameIndex) {
    u32 argCount = static_cast<u32>(entry.m_argCount);
    // With 3 words and the name at index 1, one argument fits (1 + 1 < 3) and two do not (1 + 2 >=
    // 3). The sum is made in 64 bits so that it cannot wrap.
    if (static_cast<u64>(nameIndex) + argCount >= words.count()) {
        setError(ErrorTooFewArguments,
                 "command-line error: option '%s' - too few arguments, expected %d.\n",
                 entry.m_name, entry.m_argCount);
        return false;
    }
    for (u32 j = 0; j < argCount; ++j) {
        const char* word = words[nameIndex + 1 + j];
        OptionArg& arg = entry.m_args[j];
        bool ok = true;
        switch (arg.m_type) {
        case OptionArg::Number:
            ok = parseNumber(word, &arg.m_number);
            break;
        case OptionArg::Bool:
            ok = parseBool(word, &arg.m_bool);
            break;
        default:
            snprintf(arg.m_text, sizeof arg.m_text, "%s", word);
            break;
        }
        if (!ok) {
            setError(ErrorInvalidArgument,
                     "command-line error: option '%s' - invalid argument (#%d), expected %s.\n",
                     entry.m_name, static_cast<i32>(j + 1), argTypeName(arg.m_type));
            return false;
        }
    }
    return true;
}

bool OptionParser::parse(const OptionSpec* table, const char* commandLine) {
    if (table == nullptr || commandLine == nullptr) {
        return false;
    }
    clearRecords();
    m_count = 0;
    m_errorCode = ErrorNone;
    m_errorText[0] = 0;
    m_help.assign("\noptions:\n");
    // The help text is built before any word is examined, so it is complete even when parsing
    // fails.
    for (const OptionSpec* entry = table; entry->m_name != nullptr; ++entry) {
        m_help.append("\t");
        m_help.append(entry->m_help);
        m_help.append("\n");
    }

    size_t length = strlen(commandLine);
    char* copy = new char[length + 1];
    memcpy(copy, commandLine, length + 1);
    Array<const char*> words;
    splitWords(copy, words);

    bool ok = true;
    const OptionSpec* missing = nullptr;
    // With no words at all the loop does not run: no defaults are stored, no required option is
    // reported and the result is true.
    for (const OptionSpec* spec = table; ok && words.count() > 0 && spec->m_name != nullptr;
         ++spec) {
        OptionSpec entry = *spec;
        // The count is limited here as well as in make, because a table row may be filled in
        // without it and readArgs uses the count to index m_args.
        entry.m_argCount = entry.m_argCount < 0 ? 0
                         : entry.m_argCount > OptionSpec::kMaxArgs ? OptionSpec::kMaxArgs
                                                                  : entry.m_argCount;
        bool given = false;
        for (u32 i = 0; i < words.count(); ++i) {
            const char* word = words[i];
            // A lone "-" is not an option name.
            if (word[0] != '-' || word[1] == 0) {
                continue;
            }
            const char* rest = word + 1;
            bool match = strcasecmp(rest, entry.m_name) == 0 ||
                         (entry.m_altName != nullptr && strcasecmp(rest, entry.m_altName) == 0);
            if (!match) {
                continue;
            }
            if (!readArgs(entry, words, i)) {
                ok = false;
                break;
            }
            entry.m_specified = 1;
            store(entry.m_name, entry);
            if (entry.m_altName != nullptr) {
                store(entry.m_altName, entry);
            }
            // Counts occurrences rather than distinct options: giving one option twice adds 2, and
            // storing under the alternative name adds nothing.
            ++m_count;
            given = true;
        }
        if (!ok || given) {
            continue;
        }
        // Only the first missing option is remembered and the scan goes on, so a bad argument in a
        // later row is reported instead of the missing option. A missing required option gets no
        // record.
        if (entry.m_required) {
            if (missing == nullptr) {
                missing = spec;
            }
            continue;
        }
        // This record carries the table's defaults, which lets getValue answer for an option that
        // was not given.
        entry.m_specified = 0;
        store(entry.m_name, entry);
        if (entry.m_altName != nullptr) {
            store(entry.m_altName, entry);
        }
    }
    // The words can go now: the records hold their own copies of argument text, and missing points
    // into the table.
    delete[] copy;

    if (ok && missing != nullptr) {
        setError(ErrorMissingRequired, "command-line error: option '%s' was not specified.\n",
                 missing->m_name);
        ok = false;
    }
    return ok;
}

bool OptionParser::isSet(const char* name) const {
    const RecordList* list = findList(name);
    if (list == nullptr || list->count() == 0) {
        return false;
    }
    // A row stores either records that were given or a single default one, so looking at the last
    // record is enough.
    return (*list)[list->count() - 1].m_specified != 0;
}

u32 OptionParser::count(const char* name) const {
    const RecordList* list = findList(name);
    // An optional option that was not given still counts 1 for its default record; isSet tells the
    // two apart.
    return list == nullptr ? 0 : list->count();
}

const void* OptionParser::getValue(const char* name, u32 occurrence, u32 argIndex) const {
    const RecordList* list = findList(name);
    if (list == nullptr || occurrence >= list->count()) {
        return nullptr;
    }
    // Occurrence 0 is the latest one: after "-size 1 -size 2", occurrence 0 gives 2 and occurrence
    // 1 gives 1.
    const OptionSpec& record = (*list)[list->count() - 1 - occurrence];
    if (argIndex >= static_cast<u32>(record.m_argCount)) {
        return nullptr;
    }
    const OptionArg& arg = record.m_args[argIndex];
    // The result points into the stored record, and the caller has to read it as the argument's
    // type: an f32, a u8 or a terminated string.
    switch (arg.m_type) {
    case OptionArg::Number:
        return &arg.m_number;
    case OptionArg::Bool:
        return &arg.m_bool;
    default:
        return arg.m_text;
    }
}

} // namespace kelvo
