/*
 * Turns a story's XML manifest into chunks, resources and state machines, and writes a loaded
 * manifest back out as a local copy. Reading goes in an order that later checks lean on: chunks
 * first, because resources and states may name only existing chunk IDs, then each machine's
 * states, its transitions and its root. The first violated rule stops the read and everything
 * built so far is dropped, so a manifest is either complete or empty. Lookups by name or ID go
 * through hash maps that hold indices or pointers into the owning arrays. The local copy downloads
 * the archives before it writes the manifest text that names them.
 */
#include "player/story/story_manifest.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"
#include "player/story/story_manager.h"

#include <tinyxml2.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace kelvo {

namespace {

using tinyxml2::XMLElement;

// Decimal digits only, within the u32 range.
bool parseU32(const char* text, u32* out) {
    // Null counts as not a number, so callers can pass the result of a missing attribute or an
    // empty element straight in. On every failure out keeps its old value.
    if (text == nullptr || *text == 0) {
        return false;
    }
    u64 value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<u64>(*p - '0');
        // The test runs after each digit, so value is at most 4294967295 before the next
        // multiplication and the u64 cannot overflow however long the text is. "4294967296" fails
        // on its last digit: 429496729 * 10 + 6.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    *out = static_cast<u32>(value);
    return true;
}

// Keeps a null from tinyxml2 away from strchr, the string assignments and the %s arguments of the
// log calls.
const char* textOr(const char* text, const char* fallback) { return text != nullptr ? text : fallback; }

// An optional numeric attribute: 0 when absent, checked when present.
bool readOptionalU32(const XMLElement* element, const char* attribute, u32* out) {
    const char* text = element->Attribute(attribute);
    if (text == nullptr) {
        *out = 0;
        return true;
    }
    // An attribute that is present but empty is refused here, not read as 0.
    return parseU32(text, out);
}

u32 countChildren(const XMLElement* parent, const char* name) {
    u32 n = 0;
    // A missing parent counts as no children. A manifest without Chunks therefore has a chunk
    // total of 0, and every ChunkID in it is refused.
    if (parent != nullptr) {
        for (const XMLElement* e = parent->FirstChildElement(name); e != nullptr; e = e->NextSiblingElement(name)) {
            ++n;
        }
    }
    return n;
}

bool hasFileScheme(const char* url) {
    const char* colon = std::strchr(url, ':');
    // The first colon must stand at index 4 and the four letters before it match in any case:
    // "FILE:/a" passes, "files:/a" has its colon at index 5 and does not.
    return colon != nullptr && colon - url == 4 && strncasecmp(url, "file", 4) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // -1 also covers the terminating zero, which lets fileUrlPath detect an escape cut off by the
    // end of the text.
    return -1;
}

// The path of a file address: "/" and the percent-decoded text behind
// "file:" and its slashes. False for a broken escape or an escaped NUL.
bool fileUrlPath(const char* url, String* out) {
    const char* p = url + 5; // behind "file:"
    while (*p == '/') {
        ++p;
    }
    u32 length = static_cast<u32>(std::strlen(p));
    // Room for the leading slash, the text and the terminating zero. Decoding only shrinks the
    // text, three characters to one, so length + 2 is enough.
    std::unique_ptr<char[]> decoded(new char[length + 2]);
    u32 n = 0;
    decoded[n++] = '/';
    for (; *p != 0; ++p) {
        if (*p != '%') {
            decoded[n++] = *p;
            continue;
        }
        int hi = hexValue(p[1]);
        // p[2] is read only when p[1] is a hex digit. With "%" as the last character p[1] is the
        // terminator, so nothing behind the end is touched.
        int lo = hi >= 0 ? hexValue(p[2]) : -1;
        // A decoded zero byte would end the C string early, and the directory check would then see
        // a shorter path than the address spells out.
        if (lo < 0 || (hi == 0 && lo == 0)) {
            return false;
        }
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own ++p steps over the third
        // character of the escape.
        decoded[n++] = static_cast<char>(hi * 16 + lo);
        p += 2;
    }
    decoded[n] = 0;
    out->assign(decoded.get());
    return true;
}

// Escapes text for an attribute value in double quotes, the only place the writer puts names. An
// apostrophe may stay as it is there.
void appendEscaped(String* out, const char* text) {
    std::string escaped;
    for (const char* p = text; *p != 0; ++p) {
        switch (*p) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\r':
            // The parser would read a raw carriage return back as a line feed.
            escaped += "&#13;";
            break;
        default:
            escaped += *p;
            break;
        }
    }
    out->append(escaped.c_str());
}

// The attribute has the compiler check the arguments, from the third on, against fmt. Pass only
// literals as fmt; names from the manifest go through appendEscaped, where a percent sign has no
// meaning.
void appendFormat(String* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(String* out, const char* fmt, ...) {
    String piece;
    va_list args;
    va_start(args, fmt);
    piece.formatV(fmt, args);
    va_end(args);
    out->append(piece);
}

// Calls f for every state of the machine in the map's bucket order.
template <typename F>
void forEachState(const StateMachine& machine, F f) {
    // The order depends on the hashes, not on the document. Two passes over an unchanged machine
    // visit the states in the same order.
    const HashMap<State*>& map = machine.states();
    const HashMap<State*>::Bucket* buckets = map.buckets();
    for (u32 b = 0; b < map.bucketCount(); ++b) {
        for (const HashMap<State*>::Pair& pair : buckets[b]) {
            f(*pair.value);
        }
    }
}

} // namespace

// m_owned receives each state right after it is created, so this deletes each one once. The name
// map, the root and the transition targets point at the same states without owning them.
StateMachine::~StateMachine() {
    for (State* state : m_owned) {
        delete state;
    }
}

const State* StateMachine::findState(const char* name) const {
    State* state = nullptr;
    // The map is keyed by the hash of the name; a miss leaves state null, which is the answer for
    // an unknown name.
    m_states.find(fnv1aHash(name), &state);
    return state;
}

StoryManifest::~StoryManifest() { clear(); }

bool StoryManifest::read(const Buffer& text, const String& base) {
    return read(reinterpret_cast<const char*>(text.data()), text.size(), base.text());
}

bool StoryManifest::read(const char* text, u32 length, const char* base) {
    // An earlier manifest is dropped before parsing, so pointers obtained from it are dead even
    // when the new text turns out to be bad.
    clear();
    if (!readDocument(text, length, base != nullptr ? base : "")) {
        // readDocument fills the members as it goes and can stop halfway; this removes the partial
        // result. m_loaded is set only after full success.
        clear();
        return false;
    }
    m_loaded = 1;
    return true;
}

bool StoryManifest::readDocument(const char* text, u32 length, const char* base) {
    if (text == nullptr || length == 0) {
        logError("Story manifest: no text\n");
        return false;
    }
    // Entities are decoded, which undoes what appendEscaped writes. Whitespace is preserved, so a
    // ChunkID element holding " 3 " reaches parseU32 with its spaces and is refused.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(text, length) != tinyxml2::XML_SUCCESS) {
        logError("Story manifest: not XML (%s)\n", doc.ErrorStr());
        return false;
    }
    const XMLElement* root = doc.RootElement();
    if (root == nullptr || std::strcmp(root->Name(), "StoryManifest") != 0) {
        logError("Story manifest: the root element is not StoryManifest\n");
        return false;
    }

    // Chunks: IDs exactly 0 to n-1, each once.
    const XMLElement* chunks = root->FirstChildElement("Chunks");
    u32 chunkTotal = countChildren(chunks, "Chunk");
    // Zeroed by the trailing parentheses. The extra element keeps the array from having length
    // zero when there are no chunks.
    std::unique_ptr<bool[]> seen(new bool[chunkTotal + 1]());
    for (const XMLElement* e = chunks != nullptr ? chunks->FirstChildElement("Chunk") : nullptr; e != nullptr;
         e = e->NextSiblingElement("Chunk")) {
        ManifestChunk chunk;
        const char* idText = e->Attribute("ID");
        if (!parseU32(idText, &chunk.id)) {
            logError("Story manifest: Chunk ID \"%s\" is not a decimal number of 32 bits\n", textOr(idText, ""));
            return false;
        }
        // With n chunks, each ID below n and none repeated, the IDs must be exactly 0 to n-1. Of
        // three chunks, 0, 1, 3 fails because 3 is not below 3, and 0, 2, 2 fails on the second 2.
        // The order in the document is free.
        if (chunk.id >= chunkTotal || seen[chunk.id]) {
            logError("Story manifest: Chunk ID %u is not one of 0 to %u, each once\n", chunk.id, chunkTotal - 1);
            return false;
        }
        seen[chunk.id] = true;
        if (!readOptionalU32(e, "Size", &chunk.size)) {
            logError("Story manifest: Size \"%s\" of Chunk %u is not a decimal number of 32 bits\n",
                     e->Attribute("Size"), chunk.id);
            return false;
        }
        const char* url = textOr(e->Attribute("URL"), "");
        // Any colon marks the address as complete; without one it is taken relative to base, with
        // a slash put between them.
        if (std::strchr(url, ':') == nullptr) {
            chunk.url.assign(base);
            chunk.url.append("/");
            chunk.url.append(url);
        } else {
            chunk.url.assign(url);
        }
        // Checked after joining, so a relative URL under a file base passes through the same
        // confinement test as a complete one.
        if (!checkContentUrl(chunk.url.text(), base)) {
            logError("Story manifest: URL \"%s\" of Chunk %u is refused: a file address must lie inside the "
                     "manifest's own file directory\n",
                     chunk.url.text(), chunk.id);
            return false;
        }
        chunk.hash.assign(textOr(e->Attribute("Hash"), ""));
        // The count before pushBack is the index the chunk is about to get. IDs listed as 2, 0, 1
        // map chunk 2 to index 0, so index m_chunks through this map, not by ID.
        m_chunkMap.insert(chunk.id, m_chunks.count());
        m_chunks.pushBack(chunk);
    }

    // Resources, each in an existing chunk.
    if (const XMLElement* resources = root->FirstChildElement("Resources")) {
        for (const XMLElement* e = resources->FirstChildElement("Resource"); e != nullptr;
             e = e->NextSiblingElement("Resource")) {
            ManifestResource resource;
            resource.name.assign(textOr(e->Attribute("Name"), ""));
            const XMLElement* idElement = e->FirstChildElement("ChunkID");
            const char* idText = idElement != nullptr ? idElement->GetText() : nullptr;
            if (!parseU32(idText, &resource.chunkId)) {
                logError("Story manifest: ChunkID \"%s\" of Resource \"%s\" is missing or not a decimal number of "
                         "32 bits\n",
                         textOr(idText, ""), resource.name.text());
                return false;
            }
            // parseU32 alone accepts any 32-bit number; this bound guarantees that a resource's
            // chunk exists.
            if (resource.chunkId >= chunkTotal) {
                logError("Story manifest: ChunkID %u of Resource \"%s\" names no chunk\n", resource.chunkId,
                         resource.name.text());
                return false;
            }
            if (!readOptionalU32(e, "SizeInBytes", &resource.sizeInBytes)) {
                logError("Story manifest: SizeInBytes \"%s\" of Resource \"%s\" is not a decimal number of 32 bits\n",
                         e->Attribute("SizeInBytes"), resource.name.text());
                return false;
            }
            resource.hash.assign(textOr(e->Attribute("Hash"), ""));
            // As with the chunks, the index is taken before the resource is appended. The key is
            // the hash of the name.
            m_resourceMap.insert(fnv1aHash(resource.name.text()), m_resources.count());
            m_resources.pushBack(resource);
        }
    }

    // State machines: every state before any transition, then the root.
    const XMLElement* machines = root->FirstChildElement("StateMachines");
    for (const XMLElement* m = machines != nullptr ? machines->FirstChildElement("StateMachine") : nullptr;
         m != nullptr; m = m->NextSiblingElement("StateMachine")) {
        StateMachine* machine = new StateMachine(textOr(m->Attribute("Name"), ""));
        // Handed to m_stateMachines before anything in it is read, so any return below leaves the
        // machine for clear to delete.
        m_stateMachines.pushBack(machine);
        const char* machineName = machine->name().text();

        if (const XMLElement* states = m->FirstChildElement("States")) {
            for (const XMLElement* s = states->FirstChildElement("State"); s != nullptr;
                 s = s->NextSiblingElement("State")) {
                State* state = new State(textOr(s->Attribute("Name"), ""));
                // The machine owns the state before its chunk IDs are parsed, so a bad ID does not
                // leak it.
                machine->m_owned.pushBack(state);
                for (const XMLElement* c = s->FirstChildElement("ChunkID"); c != nullptr;
                     c = c->NextSiblingElement("ChunkID")) {
                    u32 id = 0;
                    if (!parseU32(c->GetText(), &id)) {
                        logError("Story manifest: ChunkID \"%s\" of State \"%s\" in StateMachine \"%s\" is not a "
                                 "decimal number of 32 bits\n",
                                 textOr(c->GetText(), ""), state->m_name.text(), machineName);
                        return false;
                    }
                    if (id >= chunkTotal) {
                        logError("Story manifest: ChunkID %u of State \"%s\" in StateMachine \"%s\" names no chunk\n",
                                 id, state->m_name.text(), machineName);
                        return false;
                    }
                    state->m_chunkIds.pushBack(id);
                }
                // The map lets transitions and the root find states by name. All states are in it
                // before the first transition is read, so a transition may point to a state listed
                // later.
                machine->m_states.insert(fnv1aHash(state->m_name.text()), state);
            }
        }

        if (const XMLElement* transitions = m->FirstChildElement("Transitions")) {
            for (const XMLElement* t = transitions->FirstChildElement("Transition"); t != nullptr;
                 t = t->NextSiblingElement("Transition")) {
                const char* from = t->Attribute("From");
                const char* to = t->Attribute("To");
                f32 minDuration = 0.0f;
                // Only a value that is present and not a number is an error; when the attribute is
                // absent minDuration stays 0.
                if (t->QueryFloatAttribute("MinDuration", &minDuration) == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
                    logError("Story manifest: MinDuration \"%s\" of a Transition in StateMachine \"%s\" is not a "
                             "number\n",
                             t->Attribute("MinDuration"), machineName);
                    return false;
                }
                State* source = nullptr;
                State* target = nullptr;
                // A dangling transition is skipped with a warning while the rest of the machine is
                // kept. Those that are stored always have a target, which the writer relies on
                // when it dereferences it.
                if (from == nullptr || to == nullptr || !machine->m_states.find(fnv1aHash(from), &source) ||
                    !machine->m_states.find(fnv1aHash(to), &target)) {
                    logWarning("Story manifest: Transition from \"%s\" to \"%s\" in StateMachine \"%s\" names no "
                               "state; skipped\n",
                               textOr(from, ""), textOr(to, ""), machineName);
                    continue;
                }
                Transition transition;
                transition.target = target;
                transition.minDuration = minDuration;
                source->m_transitions.pushBack(transition);
                // Kept in step with the length of m_transitions; change the two together.
                ++source->m_transitionCount;
            }
        }

        const char* rootName = m->Attribute("Root");
        // The lookup stores the root directly in the machine. Every machine needs one, so a
        // machine without states always fails here.
        if (rootName == nullptr || !machine->m_states.find(fnv1aHash(rootName), &machine->m_root)) {
            logError("Story manifest: Root \"%s\" of StateMachine \"%s\" names no state\n", textOr(rootName, ""),
                     machineName);
            return false;
        }
    }
    return true;
}

// Serves the destructor, the start of a read and the cleanup after a failed one, so it must work
// on empty and half-built manifests.
void StoryManifest::clear() {
    m_loaded = 0;
    m_resources.release();
    m_chunks.release();
    m_resourceMap.release();
    m_chunkMap.release();
    for (StateMachine* machine : m_stateMachines) {
        delete machine;
    }
    // Released after the deletes, so a repeated clear finds no stale machine pointers.
    m_stateMachines.release();
}

const ManifestResource* StoryManifest::findResource(const char* name) const {
    u32 index = 0;
    // The pointer leads into m_resources and is valid until the next read or clear.
    return m_resourceMap.find(fnv1aHash(name), &index) ? &m_resources[index] : nullptr;
}

const ManifestChunk* StoryManifest::findChunk(u32 id) const {
    u32 index = 0;
    // Looked up by ID through the map because m_chunks is in document order. The pointer lasts
    // until the next read or clear.
    return m_chunkMap.find(id, &index) ? &m_chunks[index] : nullptr;
}

bool StoryManifest::writeLocalCopy(const char* directory) const {
    FileSystem* fs = FileSystemRegistry::findLocalFileSystem();
    if (fs == nullptr || directory == nullptr || *directory == 0) {
        logError("Story manifest: no local file system or no directory for the local copy\n");
        return false;
    }
    u32 type = fs->pathType(directory);
    if (type == 1) {
        logError("Story manifest: the local copy's directory \"%s\" is a file\n", directory);
        return false;
    }
    // Type 0 leads to creating the directory, open to its owner only; type 1 was refused above,
    // and any other value is taken as a directory that exists.
    if (type == 0 && !fs->makeDir(directory, 0700)) {
        logError("Story manifest: cannot make the local copy's directory \"%s\"\n", directory);
        return false;
    }

    String path;
    // Counting up from 0 reaches every chunk because the read accepted only the IDs 0 to n-1.
    for (u32 id = 0; id < chunkCount(); ++id) {
        const ManifestChunk* chunk = findChunk(id);
        // Must produce the same name as writeManifestText, or the copy would refer to archives
        // that are not there. ID 7 gives archive_007.zip; three digits is a minimum, so 1200 gives
        // archive_1200.zip.
        path.format("%s/archive_%03u.zip", directory, id);
        // The downloads run one after another on the calling thread, which blocks until the last
        // one ends. The first failure ends the copy, and archives already fetched are not removed
        // here.
        if (chunk == nullptr || !StoryManager::download(chunk->url.text(), path.text(), nullptr)) {
            logError("Story manifest: the local copy stops at chunk %u (%s)\n", id,
                     chunk != nullptr ? chunk->url.text() : "");
            return false;
        }
    }

    String text;
    // The manifest comes last, so its text is written only when every archive it names was
    // downloaded.
    writeManifestText(*this, &text);
    path.format("%s/story.manifest", directory);
    u64 handle = fs->open(path.text(), "w");
    if (handle == 0) {
        logError("Story manifest: cannot open \"%s\" for writing\n", path.text());
        return false;
    }
    u32 length = text.length();
    bool written = fs->write(text.text(), 1, length, handle) == static_cast<i32>(length);
    // Closed in a statement of its own so that the handle is given back after a short write too.
    // Success needs both the full byte count and a good close.
    bool closed = fs->close(handle);
    if (!written || !closed) {
        logError("Story manifest: writing \"%s\" failed\n", path.text());
        return false;
    }
    return true;
}

// Replaces the content of out. Numbers go through appendFormat, names through appendEscaped, so
// names with quotes or ampersands survive being read again.
void writeManifestText(const StoryManifest& manifest, String* out) {
    out->clear();
    out->append("<StoryManifest>\n");
    out->append("  <Chunks>\n");
    for (u32 i = 0; i < manifest.chunkCount(); ++i) {
        const ManifestChunk& chunk = manifest.chunk(i);
        String name;
        // The URL is a bare file name without a colon. Reading the copy therefore joins it to the
        // base it is read with, and the directory can be moved as a whole.
        name.format("%s_%03u.zip", "archive", chunk.id);
        appendFormat(out, "    <Chunk ID=\"%u\" URL=\"%s\" Size=\"%u\"/>\n", chunk.id, name.text(), chunk.size);
    }
    out->append("  </Chunks>\n");
    out->append("  <Resources>\n");
    for (u32 i = 0; i < manifest.resourceCount(); ++i) {
        const ManifestResource& resource = manifest.resource(i);
        out->append("    <Resource Name=\"");
        appendEscaped(out, resource.name.text());
        appendFormat(out, "\" SizeInBytes=\"%u\">\n", resource.sizeInBytes);
        appendFormat(out, "      <ChunkID>%u</ChunkID>\n", resource.chunkId);
        out->append("    </Resource>\n");
    }
    out->append("  </Resources>\n");
    out->append("  <StateMachines>\n");
    for (u32 i = 0; i < manifest.stateMachineCount(); ++i) {
        const StateMachine& machine = *manifest.stateMachine(i);
        out->append("    <StateMachine Name=\"");
        appendEscaped(out, machine.name().text());
        out->append("\" Root=\"");
        appendEscaped(out, machine.root() != nullptr ? machine.root()->name().text() : "");
        out->append("\">\n");
        out->append("      <States>\n");
        forEachState(machine, [out](const State& state) {
            out->append("        <State Name=\"");
            appendEscaped(out, state.name().text());
            appendFormat(out, "\" MinDuration=\"%f\">\n", 0.0);
            for (u32 id : state.chunkIds()) {
                appendFormat(out, "          <ChunkID>%u</ChunkID>\n", id);
            }
            out->append("        </State>\n");
        });
        out->append("      </States>\n");
        out->append("      <Transitions>\n");
        // A second pass, since transitions form one flat list per machine and each must name its
        // source state in From.
        forEachState(machine, [out](const State& state) {
            for (const Transition& transition : state.transitions()) {
                out->append("        <Transition From=\"");
                appendEscaped(out, state.name().text());
                out->append("\" To=\"");
                appendEscaped(out, transition.target->name().text());
                appendFormat(out, "\" MinDuration=\"%d\"/>\n", 0);
            }
        });
        out->append("      </Transitions>\n");
        out->append("    </StateMachine>\n");
    }
    out->append("  </StateMachines>\n");
    out->append("</StoryManifest>\n");
}

// Restricts file addresses only: null and every other scheme are accepted. A file address needs a
// base that is a file address too, so a manifest fetched over HTTP cannot name files on the
// device.
bool checkContentUrl(const char* url, const char* base) {
    if (url == nullptr || !hasFileScheme(url)) {
        return true;
    }
    if (base == nullptr || !hasFileScheme(base)) {
        return false;
    }
    String directory;
    String path;
    // Both sides are decoded before they are compared, so dots or slashes written as percent
    // escapes are judged as the characters they stand for.
    if (!fileUrlPath(base, &directory) || !fileUrlPath(url, &path)) {
        return false;
    }
    // directory without its trailing slashes, then one slash: "/" for the root.
    u32 length = directory.length();
    while (length > 0 && directory.text()[length - 1] == '/') {
        --length;
    }
    // The slash test keeps sibling directories out. With directory /data/story, length is 11:
    // /data/story/c/1.zip has its slash at index 11 and passes on, /data/story2/1.zip has a 2
    // there and is refused. For the root, length is 0 and the path's leading slash satisfies the
    // test. Equal prefixes mean path has at least length characters, so the index is at worst its
    // terminator.
    if (std::strncmp(path.text(), directory.text(), length) != 0 || path.text()[length] != '/') {
        return false;
    }
    // The prefix alone does not settle it, since the remainder could still climb back out with
    // parent steps; isConfinedPath decides on the part behind the directory's slash.
    return isConfinedPath(path.text() + length + 1);
}

} // namespace kelvo
