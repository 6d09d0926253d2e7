#pragma once
// Table-driven parser for command-line style option words.
//
// The caller describes its options in a table of OptionSpec entries ended by
// OptionSpec::end(). parse() splits one command-line text into words, matches
// every word made of '-' and an option name (case-free) against the table,
// reads the option's arguments from the words that follow, and keeps a copy of
// the entry for every occurrence. Queries find the records by the hash of the
// name as passed, so they must use the table's name exactly.
//
// The command line comes from the host: every word is cut to the argument
// size and no error text passes 254 characters.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

// One argument slot of an option: a type and its value (the default until a
// parse writes the given word into it).
struct OptionArg {
    enum Type : u32 {
        Text = 0,   // text of up to kMaxText characters
        Number = 1, // f32
        Bool = 2,   // u8, 0 or 1
    };
    static constexpr u32 kMaxText = 255;

    static OptionArg makeString(const char* defaultText);
    static OptionArg makeNumber(f32 defaultValue);
    static OptionArg makeBool(bool defaultValue);

    u32 m_type = Text;
    char m_text[kMaxText + 1] = {};
    f32 m_number = 0.0f;
    u8 m_bool = 0;
};

// One table entry. A null name ends a table.
struct OptionSpec {
    static constexpr i32 kMaxArgs = 4;

    // required is 0; set m_required afterwards for an option that must be given.
    static OptionSpec make(const char* name, const char* altName, const OptionArg* args,
                           i32 argCount, const char* help);
    // The all-zero entry that ends a table.
    static OptionSpec end();

    const char* m_name = nullptr;    // without the leading '-'
    const char* m_altName = nullptr; // a second accepted name, or null
    OptionArg m_args[kMaxArgs];
    i32 m_argCount = 0; // slots the option takes, 0 to 4
    const char* m_help = nullptr;
    u8 m_required = 0;
    u8 m_specified = 0; // set in a stored record of an occurrence that was given
};

class OptionParser {
public:
    enum Error : u32 {
        ErrorNone = 0,
        ErrorMissingRequired = 1,
        ErrorInvalidArgument = 2,
        ErrorTooFewArguments = 3,
    };
    static constexpr u32 kErrorTextSize = 256;

    OptionParser();
    ~OptionParser();

    // False for a null table or text. A text without words stores nothing and
    // succeeds. Otherwise false when an option's arguments fail or a required
    // option is missing (errorCode and errorText tell which); the records
    // stored before the failure stay. Each parse starts from no records.
    bool parse(const OptionSpec* table, const char* commandLine);

    // The specified flag of the newest record under name; false without records.
    bool isSet(const char* name) const;
    // Records under name: the occurrences given, or 1 default record; 0 for
    // an unknown name.
    u32 count(const char* name) const;
    // The value of argument argIndex of record occurrence (0 = the last one
    // given on the line): a const char* text, an f32 or a u8 by the argument's
    // type. Null for an unknown name or an index out of range.
    const void* getValue(const char* name, u32 occurrence, u32 argIndex) const;

    u32 matchCount() const { return m_count; }
    u32 errorCode() const { return m_errorCode; }
    const char* errorText() const { return m_errorText; }
    const String& help() const { return m_help; }

    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

private:
    using RecordList = Array<OptionSpec>; // oldest first

    void clearRecords();
    void store(const char* name, const OptionSpec& record);
    const RecordList* findList(const char* name) const;
    bool readArgs(OptionSpec& entry, const Array<const char*>& words, u32 nameIndex);
    void setError(u32 code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    u32 m_count = 0;
    u32 m_errorCode = ErrorNone;
    char m_errorText[kErrorTextSize] = {};
    HashMap<u32> m_results;        // name hash -> index into m_lists
    Array<RecordList*> m_lists;    // owned
    String m_help;
};

} // namespace kelvo
