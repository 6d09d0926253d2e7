/*
 * Turns a configuration's XML text into filters, tests them against the device's capabilities and
 * lists the manifests this device can use. StoryConfig::parse clears the old record, builds new
 * objects through the read helpers and ends in evaluate. A filter passes when all its parameters
 * pass; a list passes when one of its filters does. Ownership runs downwards through raw pointers:
 * StoryConfig deletes its filters in clear, and a Filter deletes its parameters. A parameter keeps
 * its capability's name, not a pointer, and looks it up at each test, so evaluate can run again on
 * the same record.
 */
#include "player/story/story_config.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "platform/android/device_caps.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

bool isEmptyText(const char* text) { return text == nullptr || *text == 0; }

// The leading base-10 integer of text, saturated to the i32 range; 0 when
// there is none.
i32 readInt(const char* text) {
    if (isEmptyText(text)) {
        return 0;
    }
    // strtoll itself saturates at the ends of long long, so a text too long even for that type
    // still has the right sign here: twenty nines end as INT_MAX, not as a wrapped value.
    long long value = std::strtoll(text, nullptr, 10);
    if (value < INT_MIN) {
        return INT_MIN;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<i32>(value);
}

// The leading floating-point number of text; 0 when there is none.
f32 readFloat(const char* text) {
    if (isEmptyText(text)) {
        return 0.0f;
    }
    return std::strtof(text, nullptr);
}

// glibc's regcomp copies the expression under every '+' and every bounded
// repetition, so stacked or nested ones grow it as the product of their
// counts ("a+++...+" doubles per '+'). A pattern from a downloaded
// configuration is compiled only when that product, times its length, stays
// small; every '+' and every "{m,n}" counts, wherever it stands. Back
// references (not part of POSIX extended expressions) can make a match take
// exponential time, so they are refused too.
constexpr u64 kMostRegexNodes = 65536;

// Bounds the compiled size without compiling. "a+++" has length 4 and three factors of 2, so its
// bound is 32. "a" with twelve '+' gives 13 * 4096 = 53248 and is allowed; a thirteenth gives 14 *
// 8192 = 114688 and is refused.
bool regexAffordable(const char* pattern) {
    u64 length = std::strlen(pattern);
    if (length > kMostRegexNodes) {
        return false;
    }
    u64 bound = length > 0 ? length : 1;
    for (const char* p = pattern; *p != 0; ++p) {
        u64 factor = 1;
        if (*p == '\\' && p[1] >= '1' && p[1] <= '9') {
            return false;
        }
        if (*p == '+') {
            factor = 2;
        } else if (*p == '{') {
            // "{m}", "{m,}" or "{m,n}": up to max(m, n) copies and one more.
            u64 largest = 0;
            // q only looks ahead. p still walks over the digits afterwards, which have factor 1.
            // "{2,5}" gives largest 5 and factor 6, "{3,}" gives factor 4, and a '{' without a
            // number keeps factor 1.
            const char* q = p + 1;
            for (; (*q >= '0' && *q <= '9') || *q == ','; ++q) {
                if (*q == ',') {
                    continue;
                }
                u64 value = 0;
                for (; *q >= '0' && *q <= '9'; ++q) {
                    value = value * 10 + static_cast<u64>(*q - '0');
                    // Checked after each digit, so a long run of digits cannot overflow value.
                    if (value > kMostRegexNodes) {
                        return false;
                    }
                }
                largest = std::max(largest, value);
                // The inner loop stops on the first character after the number and the outer ++q
                // would skip it. Stepping back keeps a terminating NUL from being jumped over, as
                // in "{2" at the end of a pattern.
                --q;
            }
            factor = largest + 1;
        }
        // bound is at most 65536 and factor at most 65537 here, so the product fits a u64 before
        // it is checked.
        bound *= factor;
        if (bound > kMostRegexNodes) {
            return false;
        }
    }
    return true;
}

const Capability* currentCapability(u32 index) {
    DeviceCaps* caps = DeviceCaps::instance();
    return caps != nullptr ? caps->get(index) : nullptr;
}

// A parameter from a "Param" element, or null when it has none of Match,
// Value, Min and Max.
Param* readParam(const tinyxml2::XMLElement* element) {
    const char* name = element->Attribute("Name");
    if (name == nullptr) {
        name = "";
    }
    // The order decides when an element has several of these attributes: Match wins over Value,
    // and Value over Min and Max.
    if (const char* match = element->Attribute("Match")) {
        return new ParamRegex(name, match);
    }
    if (const char* value = element->Attribute("Value")) {
        // An exact value is a range with equal ends, so ParamRange needs no separate case for it.
        return new ParamRange(name, value, value);
    }
    const char* minText = element->Attribute("Min");
    const char* maxText = element->Attribute("Max");
    if (minText != nullptr || maxText != nullptr) {
        return new ParamRange(name, minText != nullptr ? minText : "", maxText != nullptr ? maxText : "");
    }
    return nullptr;
}

// The caller owns the result, which is never null. A "Param" that readParam gives up on is left
// out, so a "Filter" element without usable parameters passes on every device.
Filter* readFilter(const tinyxml2::XMLElement* element) {
    Filter* filter = new Filter();
    for (const tinyxml2::XMLElement* p = element->FirstChildElement("Param"); p != nullptr;
         p = p->NextSiblingElement("Param")) {
        if (Param* param = readParam(p)) {
            filter->add(param);
        }
    }
    return filter;
}

void readFilterList(const tinyxml2::XMLElement* list, Array<Filter*>* out) {
    // An absent list element leaves the array empty, which evaluate treats as no restriction.
    if (list == nullptr) {
        return;
    }
    for (const tinyxml2::XMLElement* f = list->FirstChildElement("Filter"); f != nullptr;
         f = f->NextSiblingElement("Filter")) {
        out->pushBack(readFilter(f));
    }
}

// False for an empty list. That suits the blacklist; for the whitelist, evaluate has to check for
// emptiness first.
bool anyMatches(const Array<Filter*>& filters) {
    for (const Filter* filter : filters) {
        if (filter->matches()) {
            return true;
        }
    }
    return false;
}

} // namespace

u32 textKind(const char* text) {
    if (isEmptyText(text)) {
        return kTextEmpty;
    }
    char c = text[0];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
        char* end = nullptr;
        // Out of range still counts as an integer text; its bound saturates.
        (void)std::strtoll(text, &end, 10);
        // The whole text has to be consumed. strtoll stops at the '.' of "1.5", which then passes
        // as a float; "1.2.3" stops both conversions early and is a string, as is a lone "-",
        // where neither reads anything.
        if (end != text && *end == 0) {
            return kTextInt;
        }
        end = nullptr;
        (void)std::strtof(text, &end);
        if (end != text && *end == 0) {
            return kTextFloat;
        }
        return kTextString;
    }
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "false") == 0) {
        return kTextBool;
    }
    return kTextString;
}

Param::Param(const char* name) : m_name(name != nullptr ? name : "") {}

Param::~Param() = default;

ParamRange::ParamRange(const char* name, const char* minText, const char* maxText)
    : Param(name), m_minText(minText != nullptr ? minText : ""), m_maxText(maxText != nullptr ? maxText : "") {
    const char* lo = m_minText.text();
    const char* hi = m_maxText.text();
    m_minInt = readInt(lo);
    m_maxInt = readInt(hi);
    m_minFloat = readFloat(lo);
    m_maxFloat = readFloat(hi);
    // readInt and readFloat give 0 for "true" and "false" alike, so only "true" needs correcting.
    if (std::strcmp(lo, "true") == 0) {
        m_minInt = 1;
        m_minFloat = 1.0f;
    }
    if (std::strcmp(hi, "true") == 0) {
        m_maxInt = 1;
        m_maxFloat = 1.0f;
    }
    // A missing end is opened to the limit of each type, so test can compare both ends without
    // asking which one was given. Min "4" without a Max becomes 4 to INT_MAX.
    if (m_minText.isEmpty()) {
        m_minInt = INT_MIN;
        m_minFloat = -FLT_MAX;
    }
    if (m_maxText.isEmpty()) {
        m_maxInt = INT_MAX;
        m_maxFloat = FLT_MAX;
    }

    u32 kMin = textKind(lo);
    u32 kMax = textKind(hi);
    u32 index = DeviceCaps::indexOf(m_name.text());
    // Needs at least one end, ends of one kind and a known capability name. Min "1" with Max "2.5"
    // mixes an integer with a float and is invalid; an empty end goes with any kind.
    bool valid = (kMin != kTextEmpty || kMax != kTextEmpty) &&
                 (kMin == kMax || kMin == kTextEmpty || kMax == kTextEmpty) && index != DeviceCaps::kNotFound;
    if (valid) {
        const Capability* cap = currentCapability(index);
        u32 kind = kMin != kTextEmpty ? kMin : kMax;
        // Without a capability object to compare with, the parameter stays valid, and test fails
        // for as long as there is none. The comparison relies on Capability's types being numbered
        // like TextKind.
        valid = cap == nullptr || cap->type() == kind;
    }
    m_valid = valid ? 1 : 0;
}

bool ParamRange::test() const {
    if (!isValid()) {
        return false;
    }
    const Capability* cap = currentCapability(DeviceCaps::indexOf(m_name.text()));
    if (cap == nullptr) {
        return false;
    }
    switch (cap->type()) {
    case Capability::Bool:
        return std::strcmp(cap->toString().text(), m_minText.text()) == 0;
    case Capability::Int: {
        i32 value = static_cast<const IntCapability*>(cap)->value();
        return m_minInt <= value && value <= m_maxInt;
    }
    case Capability::Float: {
        f32 value = static_cast<const FloatCapability*>(cap)->value();
        return m_minFloat <= value && value <= m_maxFloat;
    }
    case Capability::Text: {
        const char* value = static_cast<const StringCapability*>(cap)->value().text();
        // Texts have no largest value that could stand for an open end, so the emptiness of each
        // end is checked instead. The order is strcmp's, byte by byte: "10" comes before "9".
        bool hasMin = !m_minText.isEmpty();
        bool hasMax = !m_maxText.isEmpty();
        if (hasMin && std::strcmp(value, m_minText.text()) < 0) {
            return false;
        }
        if (hasMax && std::strcmp(value, m_maxText.text()) > 0) {
            return false;
        }
        return hasMin || hasMax;
    }
    default:
        return false;
    }
}

void ParamRange::log() const {
    logMessage("Param Range %s, min: %s, max: %s\n", m_name.text(), m_minText.text(), m_maxText.text());
}

ParamRegex::ParamRegex(const char* name, const char* pattern) : Param(name), m_pattern(pattern != nullptr ? pattern : "") {
    // Has to come before regcomp, because the cost it guards against arises in compiling. A
    // refused pattern leaves m_compiled false, so test fails and the destructor frees nothing.
    if (!regexAffordable(m_pattern.text())) {
        logError("Story configuration: the Match pattern of Param \"%s\" is refused: it has back references or "
                 "too many repetitions for its length: \"%s\"\n",
                 m_name.text(), m_pattern.text());
        return;
    }
    // REG_NOSUB is not passed, since test needs the offsets of the match.
    int error = regcomp(&m_regex, m_pattern.text(), REG_EXTENDED);
    m_compiled = error == 0;
    if (!m_compiled) {
        char reason[128];
        regerror(error, &m_regex, reason, sizeof(reason));
        logError("Story configuration: the Match pattern of Param \"%s\" does not compile (%s): \"%s\"\n",
                 m_name.text(), reason, m_pattern.text());
    }
}

ParamRegex::~ParamRegex() {
    // After a failed regcomp the contents of m_regex are undefined, so regfree may only follow a
    // successful one.
    if (m_compiled) {
        regfree(&m_regex);
    }
}

bool ParamRegex::test() const {
    if (!m_compiled) {
        return false;
    }
    const Capability* cap = currentCapability(DeviceCaps::indexOf(m_name.text()));
    if (cap == nullptr) {
        return false;
    }
    String text = cap->toString();
    u32 length = text.length();
    // An empty capability text never passes, not even for a pattern such as ".*" that would match
    // it.
    if (length == 0) {
        return false;
    }
    regmatch_t match;
    if (regexec(&m_regex, text.text(), 1, &match, 0) != 0) {
        return false;
    }
    // POSIX matching is leftmost and longest, so a pattern that can cover the whole text reports
    // exactly that. "arm64" on "arm64-v8a" ends at 5 of 9 and fails; "arm64.*" ends at 9 and
    // passes.
    return match.rm_so == 0 && match.rm_eo == static_cast<regoff_t>(length);
}

void ParamRegex::log() const { logMessage("Param Regex %s, regex: %s\n", m_name.text(), m_pattern.text()); }

Filter::~Filter() {
    const HashMap<Param*>::Bucket* buckets = m_params.buckets();
    for (u32 b = 0; b < m_params.bucketCount(); ++b) {
        for (const HashMap<Param*>::Pair& pair : buckets[b]) {
            delete pair.value;
        }
    }
}

// Names are compared by hash alone. Replacing a parameter stores the new pointer in the existing
// slot, so m_count keeps counting distinct keys.
void Filter::add(Param* param) {
    if (param == nullptr) {
        return;
    }
    u32 key = fnv1aHash(param->name().text());
    if (Param** held = m_params.findValue(key)) {
        delete *held;
        *held = param;
        return;
    }
    m_params.insert(key, param);
    ++m_count;
}

bool Filter::matches() const {
    const HashMap<Param*>::Bucket* buckets = m_params.buckets();
    for (u32 b = 0; b < m_params.bucketCount(); ++b) {
        for (const HashMap<Param*>::Pair& pair : buckets[b]) {
            if (!pair.value->test()) {
                return false;
            }
        }
    }
    return true;
}

StoryConfig::~StoryConfig() { clear(); }

bool StoryConfig::parse(const char* text) {
    // Clearing first means that the early returns below leave an empty record, not the previous
    // story's.
    clear();
    if (text == nullptr) {
        logError("Story configuration: no text\n");
        return false;
    }
    // With entities processed, an "&amp;" in a URL attribute arrives as a plain "&".
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(text, std::strlen(text)) != tinyxml2::XML_SUCCESS) {
        logError("Story configuration: not XML (%s)\n", doc.ErrorStr());
        return false;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr || std::strcmp(root->Name(), "StoryConfig") != 0) {
        logError("Story configuration: the root element is not StoryConfig\n");
        return false;
    }
    readFilterList(root->FirstChildElement("Whitelist"), &m_whitelist);
    readFilterList(root->FirstChildElement("Blacklist"), &m_blacklist);
    if (const tinyxml2::XMLElement* list = root->FirstChildElement("Manifests")) {
        for (const tinyxml2::XMLElement* f = list->FirstChildElement("Filter"); f != nullptr;
             f = f->NextSiblingElement("Filter")) {
            ManifestEntry entry;
            const char* url = f->Attribute("URL");
            entry.url.assign(url != nullptr ? url : "");
            entry.filter = readFilter(f);
            // Copies the filter pointer along with the entry. ManifestEntry has no destructor, so
            // the local one going away frees nothing, and clear deletes each filter once.
            m_manifests.pushBack(entry);
        }
    }
    m_parsed = m_manifests.count() != 0 ? 1 : 0;
    if (!isParsed()) {
        logError("Story configuration: no manifest Filter under Manifests\n");
        // The whitelist and blacklist may already hold filters at this point, which this frees.
        clear();
        return false;
    }
    // True means only that the configuration was read. Whether the device may play is in result
    // and manifestCount.
    evaluate();
    return true;
}

void StoryConfig::evaluate() {
    m_compatible.release();
    if (!isParsed()) {
        return;
    }
    m_result = kSuccess;
    // An empty whitelist admits every device; a filled one needs a match. The blacklist is tested
    // afterwards, so it overrules a whitelist match.
    if (!m_whitelist.isEmpty() && !anyMatches(m_whitelist)) {
        m_result = kNotCompatible;
        return;
    }
    if (anyMatches(m_blacklist)) {
        m_result = kNotCompatible;
        return;
    }
    for (u32 i = 0; i < m_manifests.count(); ++i) {
        if (m_manifests[i].filter->matches()) {
            // Stores positions in m_manifests. If the first and third of three manifests match,
            // the list is {0, 2} and manifest(1) gives the third one's URL.
            m_compatible.pushBack(i);
        }
    }
    if (m_compatible.isEmpty()) {
        m_result = kNoManifestForHost;
    }
}

String StoryConfig::manifest(u32 i) const {
    if (i >= m_compatible.count()) {
        return String();
    }
    return m_manifests[m_compatible[i]].url;
}

const char* StoryConfig::resultText() const {
    switch (m_result) {
    case kNotCompatible:
        return "Story not compatible with this device";
    case kNoManifestForHost:
        return "Update Strevo app to play this story";
    default:
        return "Success";
    }
}

// The arrays hold raw pointers, so the filters are deleted before the arrays let go of them. A
// repeated call finds empty arrays and does nothing more.
void StoryConfig::clear() {
    for (Filter* filter : m_whitelist) {
        delete filter;
    }
    for (Filter* filter : m_blacklist) {
        delete filter;
    }
    for (ManifestEntry& entry : m_manifests) {
        delete entry.filter;
    }
    m_whitelist.release();
    m_blacklist.release();
    m_manifests.release();
    m_compatible.release();
    m_parsed = 0;
    m_result = kSuccess;
}

} // namespace kelvo
