// The NativeV2 entry points called as the host calls them: through the Java
// class, on a JVM, with -Xcheck:jni.

#include "player/jni_entry.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/texture_stream.h"
#include "player/engine_api.h"
#include "player/engine_entry.h"

#include "support/jvm.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/player_harness.h"
#include "support/story_fixture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KELVO_DEMO_APP_LUA
#error "the build names the demo story's app.lua"
#endif

namespace kelvo {
namespace {

// Drives the entry points over JNI and checks both what they return and what they leave behind:
// reference counts, log lines, listener reports and the persist.lua a story saves. The fixture
// gives a test a temporary working directory and a global reference to the host class, and its
// teardown unloads and demands that nothing is still bound. A playing test goes through load,
// prepare, a wait for the listener's ready report, play, draw and stop, in that order, because
// prepare only posts work to another thread. Stories come from a local web server or from disk,
// and the remote ones are built with this build's own content tools.
constexpr const char* kNativeV2 = "com/nuvrel/android/kelvo/common/NativeV2";
// The parameters in order are name, int, context, listener, API version, library directory, two
// texts and the temporary directory. Variadic JNI calls read their arguments by this string, so a
// change in the Java declaration has to be matched here and in each argument list.
constexpr const char* kLoadSignature = "(Ljava/lang/String;ILjava/lang/Object;Ljava/lang/Object;ILjava/lang/"
                                       "String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z";
// The exported symbol name, which the engine puts in front of its log line when a load fails.
constexpr const char* kLoadName = "Java_com_nuvrel_android_kelvo_common_NativeV2_loadKelvo";

// A content tool of this build (build/<config>/tools/...), next to the test
// executable's directory.
std::string buildTool(const std::string& relative) {
    char self[4096];
    // readlink writes no terminating zero, so one byte of the buffer is kept back for the one
    // added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "";
    }
    self[n] = 0;
    std::string dir(self);
    // Two cuts at the last slash drop the executable's name and then its directory:
    // /b/debug/tests/run becomes /b/debug/tests, then /b/debug, and the tool is looked up in
    // /b/debug/tools.
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/tools/" + relative;
}

// The checksum the remote story's modules compute over their text.
long moduleSum(const std::string& text) {
    // This must stay the same arithmetic as the Lua loop written into the modules below. For "a "
    // it gives 97, then 97 * 31 + 32 = 3039. Before the remainder the value is at most 1000002 *
    // 31 + 255, which fits a 32-bit long and is exact in a Lua double.
    long sum = 0;
    // Lua's byte() yields 0 to 255, so the characters are read as unsigned here as well.
    for (unsigned char c : text) {
        sum = (sum * 31 + c) % 1000003;
    }
    return sum;
}

// Module text: words, so deflate and LZ4 have something to do, and never "]]".
std::string moduleText(size_t size, unsigned seed) {
    static const char* kWords[] = {"lantern ", "orbit ", "story ", "river ", "night ", "\n", "42 ", "a "};
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same text on any
    // machine.
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) {
        out += kWords[random() % 8];
    }
    // The last word usually overshoots and is cut, so the length is exactly the requested size,
    // which the expected text relies on.
    out.resize(size);
    return out;
}

// A packaged story whose app.lua requires a stored, a deflated and an LZ4
// module and an empty one, and saves what it read. Its binary manifest
// "story.kqm" lists every entry in the root state's group, so the prepare
// fetches them all in one request.
struct RemoteStory {
    std::string package; // the ".kqp" bytes
    std::string expected; // what persist.lua says when every module read right
};

// Writes the scripts into a scratch tree, describes them in XML, turns that into the manifest with
// one tool and packs the tree with another, then reads the package back into memory. It returns a
// value, so it can't use ASSERT: a failed step is recorded and the function carries on. A
// bigStored above zero adds a blob of that many random bytes.
RemoteStory packRemoteStory(const std::string& work, bool gzip, size_t bigStored) {
    RemoteStory story;
    const std::string root = work + "/remote-story";
    // The tree is emptied first, since a file left in it would be packed too. One test packs twice
    // in the same directory.
    EXPECT_EQ(std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "/story/scripts' '" + root +
                           "/story/data'").c_str()),
              0);
    struct Module {
        const char* kind;
        size_t size;
    };
    const Module modules[] = {{"stored", 30000}, {"deflated", 50000}, {"lz4", 70000}};
    std::vector<std::string> entries = {"story/scripts/app.lua", "story/scripts/empty.lua"};
    unsigned seed = 1;
    for (const Module& m : modules) {
        // Seeds 1, 2 and 3 give the three modules different texts, so one module served in place
        // of another shows up in the sum as well as in the size.
        const std::string text = moduleText(m.size, seed++);
        const std::string path = std::string("story/scripts/") + m.kind + "_module.lua";
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete before the pack tool reads it. The module sums its own text when it runs,
        // which makes a damaged byte visible in its result.
        std::ofstream(root + "/" + path, std::ios::binary)
            << "local text = [[\n" << text << "]]\n" // the newline after [[ is not part of the text
            << "local sum = 0\n"
            << "for i = 1, #text do sum = (sum * 31 + text:byte(i)) % 1000003 end\n"
            << "return { kind = \"" << m.kind << "\", size = #text, sum = sum }\n";
        entries.push_back(path);
        if (!story.expected.empty()) {
            story.expected += " ";
        }
        // Builds "stored=30000:<sum> deflated=50000:<sum> lz4=70000:<sum>", the same joining that
        // app.lua does with table.concat. The order of the modules array must match the ipairs
        // list in the script.
        story.expected += std::string(m.kind) + "=" + std::to_string(text.size()) + ":" +
                          std::to_string(moduleSum(text));
    }
    // Repeats the exact text that savePersist returns, since the two are compared as whole
    // strings. The last part is true because require yields true for a module that returns
    // nothing.
    story.expected = "modules = '" + story.expected + "', empty = true";
    // Opening the stream for writing is enough to create the file with zero bytes.
    std::ofstream(root + "/story/scripts/empty.lua", std::ios::binary);
    if (bigStored > 0) {
        // Random bytes don't shrink under compression, and neither pattern given to the pack tool
        // matches this name.
        std::string blob(bigStored, '\0');
        std::mt19937 random(99);
        for (char& c : blob) {
            c = static_cast<char>(random());
        }
        std::ofstream(root + "/story/data/big.bin", std::ios::binary) << blob;
        entries.push_back("story/data/big.bin");
    }
    // The modules are required at the top level of the script, so they are read while app.lua
    // itself loads, before onInitialize is called. What they returned is kept in "got" until
    // savePersist turns it into text.
    std::ofstream(root + "/story/scripts/app.lua", std::ios::binary)
        << "Application = {}\n"
           "local got = {}\n"
           "for _, kind in ipairs({ \"stored\", \"deflated\", \"lz4\" }) do\n"
           "    local m = require(\"story/scripts/\" .. kind .. \"_module\")\n"
           "    got[#got + 1] = m.kind .. \"=\" .. m.size .. \":\" .. m.sum\n"
           "end\n"
           "local empty = require(\"story/scripts/empty\")\n"
           "function Application.onInitialize() return true end\n"
           "Serialize = {}\n"
           "function Serialize.savePersist()\n"
           "    return \"modules = '\" .. table.concat(got, \" \") .. \"', empty = \" .. tostring(empty)\n"
           "end\n";

    // The paths go into the XML unescaped, so an entry name must not contain a quote, an ampersand
    // or an angle bracket.
    std::string description = "<KqmDescription><Entries>";
    for (const std::string& e : entries) {
        description += "<Entry Path=\"" + e + "\"/>";
    }
    description += "</Entries><Groups><Group Name=\"boot\">";
    for (const std::string& e : entries) {
        description += "<Member Path=\"" + e + "\"/>";
    }
    description += "</Group></Groups><StateMachines><StateMachine Name=\"main\" Root=\"start\">"
                   "<State Name=\"start\"><Group Name=\"boot\"/></State></StateMachine></StateMachines>"
                   "</KqmDescription>\n";
    const std::string descriptionPath = work + "/remote-story.xml";
    std::ofstream(descriptionPath, std::ios::binary) << description;
    // The manifest is written into the root of the tree before packing, which is how it gets into
    // the package beside the entries it lists.
    const std::string kqm = "'" + buildTool("manifest/kqm_write") + "' '" + descriptionPath + "' '" + root +
                            "/story.kqm'";
    EXPECT_EQ(std::system(kqm.c_str()), 0) << kqm;
    const std::string kqp = work + "/remote-story.kqp";
    // The patterns are in single quotes so that the shell hands them to the tool as they are. They
    // match one module each and leave stored_module.lua, app.lua and the empty module without a
    // compression option.
    const std::string pack = "'" + buildTool("kqp_pack") + "'" + (gzip ? " --gzip" : "") +
                             " --deflate '*deflated_module.lua' --lz4 '*lz4_module.lua' '" + root + "' '" + kqp +
                             "'";
    EXPECT_EQ(std::system(pack.c_str()), 0) << pack;
    // The package is held in memory from here on, so the scratch files can go and the caller
    // decides where on the server it is published.
    std::ifstream in(kqp, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    story.package = bytes.str();
    EXPECT_FALSE(story.package.empty());
    EXPECT_EQ(std::system(("rm -rf '" + root + "' '" + kqp + "' '" + descriptionPath + "'").c_str()), 0);
    return story;
}

// The registered package file system, or null when there is none. The pointer is borrowed: an
// unload destroys the object, so it must be looked up again after each load.
PackageFileSystem* packageFileSystem() {
    return static_cast<PackageFileSystem*>(FileSystemRegistry::findByType(PackageFileSystem::typeRecord()));
}

// Wraps the Java side in C++ calls. References returned by the helpers are local ones that the
// test deletes itself. A test loads with load() and may unload on its own, because the teardown's
// unload also accepts an engine that is already unbound.
class NativeV2Test : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        setLoadedApiVersion(-1); // the harness counts the API as bound; these tests bind it themselves
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvo_nativev2_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Relative paths resolve inside the temporary directory from here on.
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        // A local reference is good only in the native frame and thread that made it. The global
        // one stays valid across SetUp, the test body and TearDown, which deletes it.
        m_class = static_cast<jclass>(env()->NewGlobalRef(findClass(kNativeV2)));
        // The records sit in a Java singleton that outlives a test, and the tests compare the
        // whole list.
        clearAnalytics();
    }

    void TearDown() override {
        // Unloads even after a failed assertion has cut the test short, so the next test starts
        // unbound. The count below must be zero, so a test that initialises the engine natively
        // has to shut down its own share first.
        callVoid("unloadKelvo", "()V");
        EXPECT_EQ(getLoadedApiVersion(), -1);
        EXPECT_EQ(engineInitializeCount(), 0u);
        env()->DeleteGlobalRef(m_class);
        // Leaves the directory before it is deleted, so the process doesn't keep a working
        // directory that no longer exists.
        ASSERT_EQ(chdir("/"), 0);
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        JvmTest::TearDown();
    }

    // Returns a local reference that belongs to the caller.
    jclass findClass(const char* name) {
        jclass cls = env()->FindClass(name);
        EXPECT_NE(cls, nullptr) << name;
        EXPECT_FALSE(env()->ExceptionCheck());
        return cls;
    }

    // A wrong name or signature raises NoSuchMethodError in Java and yields null, so both are
    // checked here, before the id is used in a call.
    jmethodID method(const char* name, const char* signature) {
        jmethodID id = env()->GetStaticMethodID(m_class, name, signature);
        checked();
        EXPECT_NE(id, nullptr) << name << signature;
        return id;
    }

    // The arguments pass through C varargs, where nothing converts them to the Java types. A J
    // parameter therefore needs a static_cast to jlong at the call, while floats and booleans are
    // promoted in the way JNI expects.
    bool callBool(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        jboolean result = env()->CallStaticBooleanMethodV(m_class, method(name, signature), args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        // Compared with JNI_TRUE, so any other value the native side might return counts as false.
        return result == JNI_TRUE;
    }

    jint callInt(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        jint result = env()->CallStaticIntMethodV(m_class, method(name, signature), args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        return result;
    }

    // "<null>" for a null string.
    std::string callString(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        jobject result = env()->CallStaticObjectMethodV(m_class, method(name, signature), args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
        return takeString(result);
    }

    void callVoid(const char* name, const char* signature, ...) {
        va_list args;
        va_start(args, signature);
        env()->CallStaticVoidMethodV(m_class, method(name, signature), args);
        va_end(args);
        EXPECT_FALSE(env()->ExceptionCheck()) << name;
    }

    // Takes over the local reference and deletes it, so the caller must not use the object
    // afterwards. Null and the empty string stay distinguishable, which the tests of failed
    // conversions need.
    std::string takeString(jobject object) {
        if (object == nullptr) {
            return "<null>";
        }
        String text;
        EXPECT_TRUE(readJavaString(env(), static_cast<jstring>(object), &text));
        env()->DeleteLocalRef(object);
        return text.text();
    }

    // Every JNI call of these helpers is followed by this (-Xcheck:jni asks for it).
    void checked() { EXPECT_FALSE(env()->ExceptionCheck()); }

    // A new local reference to the singleton, to be deleted by the caller.
    jobject analytics() {
        jclass cls = findClass("com/nuvrel/android/kelvo/common/AnalyticsManager");
        jmethodID get =
            env()->GetStaticMethodID(cls, "getInstance", "()Lcom/nuvrel/android/kelvo/common/AnalyticsManager;");
        checked();
        jobject instance = env()->CallStaticObjectMethod(cls, get);
        checked();
        env()->DeleteLocalRef(cls);
        return instance;
    }

    void clearAnalytics() {
        jobject instance = analytics();
        jclass cls = env()->GetObjectClass(instance);
        jmethodID clear = env()->GetMethodID(cls, "clearRecords", "()V");
        checked();
        env()->CallVoidMethod(instance, clear);
        checked();
        env()->DeleteLocalRef(cls);
        env()->DeleteLocalRef(instance);
    }

    // AnalyticsManager's setEngineStats calls as the list prints them.
    std::string engineStatsCalls() {
        jobject instance = analytics();
        jclass cls = env()->GetObjectClass(instance);
        jmethodID calls = env()->GetMethodID(cls, "engineStatsCalls", "()Ljava/util/List;");
        checked();
        jobject list = env()->CallObjectMethod(instance, calls);
        checked();
        jclass listClass = env()->GetObjectClass(list);
        jmethodID toString = env()->GetMethodID(listClass, "toString", "()Ljava/lang/String;");
        checked();
        // One call prints as "2,2,0,8,0,K" without spaces, and the list separates its elements
        // with a comma and a space. Two calls therefore read "[2,2,0,8,0,K, 2,2,0,8,0,K]".
        jobject text = env()->CallObjectMethod(list, toString);
        checked();
        env()->DeleteLocalRef(listClass);
        env()->DeleteLocalRef(list);
        env()->DeleteLocalRef(cls);
        env()->DeleteLocalRef(instance);
        return takeString(text);
    }

    // Works only for classes with a constructor that takes no arguments.
    jobject newObject(const char* className) {
        jclass cls = findClass(className);
        jmethodID init = env()->GetMethodID(cls, "<init>", "()V");
        checked();
        jobject object = env()->NewObject(cls, init);
        checked();
        env()->DeleteLocalRef(cls);
        return object;
    }

    jobject newListener() { return newObject("com/nuvrel/kelvo/test/RecordingListener"); }

    // Returns a Java WeakReference to the object, which doesn't keep it alive. Once the test has
    // dropped its own reference, the object survives only if the native side or Java still holds
    // it.
    jobject watch(jobject object) {
        jclass probe = findClass("com/nuvrel/kelvo/test/GcProbe");
        jmethodID watchId =
            env()->GetStaticMethodID(probe, "watch", "(Ljava/lang/Object;)Ljava/lang/ref/WeakReference;");
        checked();
        jobject ref = env()->CallStaticObjectMethod(probe, watchId, object);
        checked();
        env()->DeleteLocalRef(probe);
        return ref;
    }

    // The answer means something only after the test has deleted its own local references to the
    // object, since these keep it alive too.
    bool collected(jobject ref) {
        jclass probe = findClass("com/nuvrel/kelvo/test/GcProbe");
        jmethodID collectedId = env()->GetStaticMethodID(probe, "collected", "(Ljava/lang/ref/WeakReference;)Z");
        checked();
        jboolean gone = env()->CallStaticBooleanMethod(probe, collectedId, ref);
        checked();
        env()->DeleteLocalRef(probe);
        return gone == JNI_TRUE;
    }

    jstring text(const char* value) {
        jstring s = env()->NewStringUTF(value);
        checked();
        return s;
    }

    // loadKelvo with every text given, the library directory "/lib".
    bool load(jobject listener, jint version, jobject context = nullptr) {
        jstring name = text("1.0");
        jstring dir = text("/lib");
        jstring t1 = text("one");
        jstring t2 = text("two");
        jstring temp = text(m_dir.c_str());
        // The 7 fills the int in front of the context; the API version is the second int, after
        // the listener. The context may be null and the load still succeeds.
        bool result = callBool("loadKelvo", kLoadSignature, name, static_cast<jint>(7), context, listener, version,
                               dir, t1, t2, temp);
        for (jstring s : {name, dir, t1, t2, temp}) {
            env()->DeleteLocalRef(s);
        }
        return result;
    }

    // RecordingListener helpers.
    int listenerCount(jobject listener) {
        jclass cls = env()->GetObjectClass(listener);
        jmethodID count = env()->GetMethodID(cls, "count", "()I");
        checked();
        jint n = env()->CallIntMethod(listener, count);
        checked();
        env()->DeleteLocalRef(cls);
        return n;
    }

    // Reports are joined by "|", each as code, number and message, so "10,2,No Network|0,0," is
    // two reports, the second with an empty message.
    std::string listenerReports(jobject listener) {
        jclass cls = env()->GetObjectClass(listener);
        jmethodID all = env()->GetMethodID(cls, "all", "()Ljava/lang/String;");
        checked();
        jobject text = env()->CallObjectMethod(listener, all);
        checked();
        env()->DeleteLocalRef(cls);
        return takeString(text);
    }

    // The index of the first report from `from` on with the code, or -1.
    int awaitCode(jobject listener, int from, int code, long timeoutMs = 20000) {
        jclass cls = env()->GetObjectClass(listener);
        jmethodID await = env()->GetMethodID(cls, "await", "(IIJ)I");
        checked();
        // The wait blocks this thread inside Java. The cast matters where long has 32 bits,
        // because the signature's J reads 64.
        jint index = env()->CallIntMethod(listener, await, from, code, static_cast<jlong>(timeoutMs));
        checked();
        env()->DeleteLocalRef(cls);
        return index;
    }

    // The name of the thread that delivered the report at this index. The index should come from a
    // successful awaitCode, not from its -1.
    std::string listenerThread(jobject listener, int index) {
        jclass cls = env()->GetObjectClass(listener);
        jmethodID thread = env()->GetMethodID(cls, "thread", "(I)Ljava/lang/String;");
        checked();
        jobject name = env()->CallObjectMethod(listener, thread, index);
        checked();
        env()->DeleteLocalRef(cls);
        return takeString(name);
    }

    // True means only that the work was accepted. Whether the story got ready or failed is known
    // from the listener's later reports, so a test waits with awaitCode before it plays.
    bool prepare(const std::string& commandLine) {
        jstring carried = text("");
        jstring words = text(commandLine.c_str());
        bool posted = callBool("prepareStory", "(Ljava/lang/String;Ljava/lang/String;J)Z", carried, words,
                               static_cast<jlong>(0));
        env()->DeleteLocalRef(carried);
        env()->DeleteLocalRef(words);
        return posted;
    }

    // A story directory (the package word's target) holding the demo's app.lua.
    std::string writeDemoPackage(const std::string& name) {
        // The scripts folder sits directly in the directory, because the package word names this
        // directory itself. In the remote stories the word is "story" and the paths start with
        // story/.
        std::string dir = m_dir + "/" + name;
        EXPECT_EQ(std::system(("mkdir -p '" + dir + "/scripts'").c_str()), 0);
        std::ifstream in(KELVO_DEMO_APP_LUA, std::ios::binary);
        std::stringstream script;
        script << in.rdbuf();
        std::ofstream(dir + "/scripts/app.lua", std::ios::binary) << script.str();
        return dir;
    }

    // A file that can't be opened reads as "", the same as an empty one.
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Prepares a remote package story, awaits ready, plays a few frames,
    // stops, clears; the story's persist.lua ("" when it never got ready).
    std::string playRemote(jobject listener, const std::string& url) {
        // Counted before the prepare, so that a ready report from an earlier run on the same
        // listener isn't taken for this one.
        const int from = listenerCount(listener);
        EXPECT_TRUE(prepare("-manifest " + url + " -package story -root " + m_dir));
        const int ready = awaitCode(listener, from, 2);
        EXPECT_GE(ready, 0) << listenerReports(listener);
        // Without the ready report there is nothing to play, and this ends the run after the one
        // timeout.
        if (ready < 0) {
            return "";
        }
        EXPECT_TRUE(callBool("playStory", "()Z"));
        EXPECT_TRUE(callBool("isPlayerPlaying", "()Z")) << listenerReports(listener);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(callBool("drawWindow", "()Z"));
        }
        EXPECT_TRUE(callBool("stopStory", "()Z"));
        // Read after the stop and before the clear. A file left by an earlier run would be read
        // just as well, so callers that play again in the same directory remove it first.
        const std::string persist = readText(m_dir + "/persist.lua");
        EXPECT_TRUE(callBool("clearStory", "()Z"));
        EXPECT_TRUE(callBool("isPlayerIdle", "()Z"));
        return persist;
    }

    jclass m_class = nullptr;
    std::string m_dir;
};

// No load comes before these calls, so they must answer without an engine. The player isn't even
// idle in this state: isPlayerIdle turns true only after a load.
TEST_F(NativeV2Test, EveryMethodAnswersItsUnboundValue) {
    struct Row {
        const char* name;
        const char* signature;
    };
    const Row falseRows[] = {
        {"playStory", "()Z"},        {"pauseStory", "()Z"},        {"resumeStory", "()Z"},
        {"stopStory", "()Z"},        {"clearStory", "()Z"},        {"drawWindow", "()Z"},
        {"isPlayerIdle", "()Z"},     {"isPlayerPreparing", "()Z"}, {"isPlayerReady", "()Z"},
        {"isPlayerPlaying", "()Z"},  {"isPlayerPaused", "()Z"},
    };
    for (const Row& row : falseRows) {
        EXPECT_FALSE(callBool(row.name, row.signature)) << row.name;
    }
    EXPECT_FALSE(callBool("setStereoDisplay", "(Z)Z", JNI_TRUE));
    for (const char* touch : {"onTouchDown", "onTouchUp", "onTouchMove"}) {
        EXPECT_FALSE(callBool(touch, "(IJFF)Z", 1, static_cast<jlong>(5), 1.0f, 2.0f)) << touch;
    }
    jstring a = text("a");
    jstring b = text("b");
    EXPECT_FALSE(callBool("prepareStory", "(Ljava/lang/String;Ljava/lang/String;J)Z", a, b, static_cast<jlong>(0)));
    EXPECT_FALSE(callBool("downloadStory", "(Ljava/lang/String;Ljava/lang/String;Z)Z", a, b, JNI_FALSE));
    EXPECT_EQ(callString("getCompatibleManifest", "(Ljava/lang/String;)Ljava/lang/String;", a), "<null>");
    EXPECT_EQ(callString("getVersionString", "()Ljava/lang/String;"), "<null>");
    EXPECT_EQ(callInt("getPlayerState", "()I"), 0);
    // These two return nothing, so the check is that they come back without a Java exception.
    callVoid("reshapeWindow", "(IIII)V", 0, 0, 320, 240);
    callVoid("setDeviceRotation", "(I)V", 90);
    env()->DeleteLocalRef(a);
    env()->DeleteLocalRef(b);
    EXPECT_EQ(engineInitializeCount(), 0u) << "nothing ran";
}

// Follows two host objects through weak references: the listener, which a later load replaces, and
// the context, which stays with the engine until the unload.
TEST_F(NativeV2Test, ALoadWithTheBoundVersionInitialisesOnceAndDropsTheOldListener) {
    jobject first = newListener();
    jobject firstRef = watch(first);
    jobject context = newObject("java/lang/Object");
    jobject contextRef = watch(context);
    ASSERT_TRUE(load(first, 2, context));
    // From here on the test holds only the weak references, so what keeps the two objects alive is
    // on the other side of the call.
    env()->DeleteLocalRef(first);
    env()->DeleteLocalRef(context);
    EXPECT_EQ(getLoadedApiVersion(), 2);
    EXPECT_EQ(engineInitializeCount(), 1u);
    EXPECT_EQ(engineStatsCalls(), "[2,2,0,8,0,K]");
    EXPECT_EQ(callString("getVersionString", "()Ljava/lang/String;"), "v2.0b8p0");
    EXPECT_EQ(SurfaceFactory::liveCount(), 1) << "the engine took the load's factory";
    EXPECT_EQ(EngineCore::instance()->m_surfaceFactory != nullptr, true);
    EXPECT_TRUE(callBool("isPlayerIdle", "()Z"));

    jobject second = newListener();
    // This load passes no context, yet the first one must stay alive: a load over the same bound
    // version swaps the listener and leaves the engine's settings alone.
    ASSERT_TRUE(load(second, 2));
    EXPECT_EQ(engineInitializeCount(), 1u) << "already bound: nothing is initialised again";
    EXPECT_EQ(engineStatsCalls(), "[2,2,0,8,0,K]");
    EXPECT_EQ(SurfaceFactory::liveCount(), 1) << "an early return makes no factory";
    EXPECT_TRUE(collected(firstRef)) << "the replaced listener's global reference was deleted";
    EXPECT_FALSE(collected(contextRef)) << "the engine holds its own reference to the host context";

    callVoid("unloadKelvo", "()V");
    EXPECT_TRUE(collected(contextRef)) << "shutdown dropped the engine's reference to it";
    EXPECT_EQ(SurfaceFactory::liveCount(), 0) << "the engine's factory went with it";
    env()->DeleteLocalRef(second);
    env()->DeleteLocalRef(firstRef);
    env()->DeleteLocalRef(contextRef);
}

// The count is 1 after either load, so it can't show the rebind. The second entry in the stats
// list does, since a load over the same version adds none.
TEST_F(NativeV2Test, VersionZeroOverABoundVersionBindsAgain) {
    jobject listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    EngineCore* first = EngineCore::instance();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(load(listener, 0));
    EXPECT_EQ(getLoadedApiVersion(), 2);
    EXPECT_EQ(engineInitializeCount(), 1u);
    EXPECT_EQ(engineStatsCalls(), "[2,2,0,8,0,K, 2,2,0,8,0,K]") << "unbound, then a new first initialise";
    EXPECT_EQ(SurfaceFactory::liveCount(), 1);
    env()->DeleteLocalRef(listener);
}

// A refused load must undo what it had started: the version stays -1, the initialise count is 0
// and the player methods answer as they do unbound.
TEST_F(NativeV2Test, AVersionTheEngineDoesNotHaveLeavesNothingBound) {
    test::LogCapture log;
    jobject listener = newListener();
    EXPECT_FALSE(load(listener, 3));
    EXPECT_EQ(getLoadedApiVersion(), -1);
    EXPECT_EQ(engineInitializeCount(), 0u);
    EXPECT_EQ(log.countContaining(std::string(kLoadName) + ": One or more libraries failed to load"), 1u);
    EXPECT_EQ(SurfaceFactory::liveCount(), 0) << "the refused load's factory was deleted";
    EXPECT_FALSE(callBool("isPlayerIdle", "()Z"));
    env()->DeleteLocalRef(listener);
}

// An engine a native host already initialised keeps its settings: the load's
// factory is not taken, and it is deleted rather than lost.
TEST_F(NativeV2Test, AFactoryTheEngineDoesNotTakeIsDeleted) {
    EngineInitRecord native = {};
    native.tempDir = m_dir.c_str();
    ASSERT_TRUE(engineInitialize(&native));
    jobject listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    // One count from the native call above and one from the load.
    EXPECT_EQ(engineInitializeCount(), 2u);
    EXPECT_EQ(SurfaceFactory::liveCount(), 0);
    EXPECT_EQ(EngineCore::instance()->m_surfaceFactory, nullptr);
    // The unload gives back only the load's own count, so the engine stays up for the native host.
    // The shutdown below returns the last one, as the teardown's check for zero requires.
    callVoid("unloadKelvo", "()V");
    EXPECT_EQ(engineInitializeCount(), 1u);
    engineShutdown();
    env()->DeleteLocalRef(listener);
}

TEST_F(NativeV2Test, TheAlternateDirectoryServesTheNextLoadAndOnceClearsIt) {
    jobject listener = newListener();
    jstring alt = text("/alternate");
    // Accepted before any load, because the directory is needed by the load itself.
    ASSERT_TRUE(callBool("setAlternateLibDirectory", "(Ljava/lang/String;Z)Z", alt, JNI_TRUE));
    ASSERT_TRUE(load(listener, 2));
    EXPECT_STREQ(lastLibraryDirectory().text(), "/alternate");
    callVoid("unloadKelvo", "()V");
    ASSERT_TRUE(load(listener, 2));
    EXPECT_STREQ(lastLibraryDirectory().text(), "/lib") << "once: used by one load only";
    callVoid("unloadKelvo", "()V");

    // With false the directory is kept, across the unload as well, until another call replaces it.
    ASSERT_TRUE(callBool("setAlternateLibDirectory", "(Ljava/lang/String;Z)Z", alt, JNI_FALSE));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(load(listener, 2));
        EXPECT_STREQ(lastLibraryDirectory().text(), "/alternate");
        callVoid("unloadKelvo", "()V");
    }

    // At most 127 bytes, and never half a character: 126 'a' then a two-byte
    // character keeps only the 126 'a'.
    std::string longText(126, 'a');
    // The character takes bytes 127 and 128, so a limit of 127 falls between its two halves. A cut
    // there would leave a lone 0xC3, which isn't valid UTF-8.
    longText += "\xC3\xA9";
    longText += std::string(50, 'b');
    jstring longDir = text(longText.c_str());
    // This replaces the lasting directory set above, and the load below uses it up, so no
    // alternate directory is carried over into a later test.
    ASSERT_TRUE(callBool("setAlternateLibDirectory", "(Ljava/lang/String;Z)Z", longDir, JNI_TRUE));
    ASSERT_TRUE(load(listener, 2));
    EXPECT_EQ(std::string(lastLibraryDirectory().text()), std::string(126, 'a'));
    env()->DeleteLocalRef(longDir);
    env()->DeleteLocalRef(alt);
    env()->DeleteLocalRef(listener);
}

TEST_F(NativeV2Test, NullStringsAreConversionFailures) {
    test::LogCapture log;
    const std::string prefix = "Java_com_nuvrel_android_kelvo_common_NativeV2_";
    jobject listener = newListener();
    jstring t = text("x");
    // The null is the text after the library directory. The null context in the same call is
    // allowed and isn't what makes it fail.
    EXPECT_FALSE(callBool("loadKelvo", kLoadSignature, t, 1, nullptr, listener, 2, t, nullptr, t, t));
    EXPECT_EQ(getLoadedApiVersion(), -1);
    EXPECT_FALSE(callBool("setAlternateLibDirectory", "(Ljava/lang/String;Z)Z", nullptr, JNI_TRUE));

    // The remaining calls also answer false or null when nothing is bound, so the engine is loaded
    // first. The log lines checked below show that the conversion was the reason.
    ASSERT_TRUE(load(listener, 2));
    EXPECT_FALSE(callBool("prepareStory", "(Ljava/lang/String;Ljava/lang/String;J)Z", t, nullptr,
                          static_cast<jlong>(0)));
    EXPECT_FALSE(callBool("downloadStory", "(Ljava/lang/String;Ljava/lang/String;Z)Z", nullptr, t, JNI_TRUE));
    EXPECT_EQ(callString("getCompatibleManifest", "(Ljava/lang/String;)Ljava/lang/String;", nullptr), "<null>");
    EXPECT_TRUE(callBool("isPlayerIdle", "()Z")) << "nothing was prepared";

    for (const char* method : {"loadKelvo", "setAlternateLibDirectory", "prepareStory", "downloadStory",
                               "getCompatibleManifest"}) {
        const std::string line = prefix + method + ": Failed to convert jstring";
        size_t found = 0;
        for (const test::CapturedLine& l : log.lines()) {
            // Compares the whole line, and each of the five methods must have logged it exactly
            // once, although some of them were also called with good strings.
            if (l.text == line) {
                EXPECT_EQ(l.priority, 6);
                EXPECT_EQ(l.tag, "KELVO");
                ++found;
            }
        }
        EXPECT_EQ(found, 1u) << line;
    }
    env()->DeleteLocalRef(t);
    env()->DeleteLocalRef(listener);
}

TEST_F(NativeV2Test, TheLatestListenerGetsTheReportsAndANullMessageArrivesEmpty) {
    jobject first = newListener();
    jobject second = newListener();
    ASSERT_TRUE(load(first, 2));
    // The version is already bound, so this load only changes who gets the reports.
    ASSERT_TRUE(load(second, 2));
    const std::string story = writeDemoPackage("story");
    ASSERT_TRUE(prepare("-package " + story + " -root " + m_dir));
    const int ready = awaitCode(second, 0, 2);
    ASSERT_GE(ready, 0) << listenerReports(second);
    // Exactly one report, with code 2, number 0 and an empty message.
    EXPECT_EQ(listenerReports(second), "2,0,") << "the player sends no message; the host gets \"\"";
    EXPECT_NE(listenerThread(second, ready), "main") << "it came from the prepare thread";
    EXPECT_EQ(listenerCount(first), 0);
    EXPECT_TRUE(callBool("isPlayerReady", "()Z"));
    EXPECT_EQ(callInt("getPlayerState", "()I"), 2);
    env()->DeleteLocalRef(first);
    env()->DeleteLocalRef(second);
}

// The proof is in what the story saved: frames and touches sent before the play must not appear
// there.
TEST_F(NativeV2Test, DrawsAndTouchesWhileReadyDoNotReachTheStory) {
    jobject listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    const std::string story = writeDemoPackage("story");
    ASSERT_TRUE(prepare("-package " + story + " -root " + m_dir));
    ASSERT_GE(awaitCode(listener, 0, 2), 0) << listenerReports(listener);

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(callBool("drawWindow", "()Z")) << "ready: true without a frame";
    }
    for (const char* touch : {"onTouchDown", "onTouchUp", "onTouchMove"}) {
        EXPECT_FALSE(callBool(touch, "(IJFF)Z", 1, static_cast<jlong>(5), 1.0f, 2.0f)) << touch;
    }
    EXPECT_TRUE(callBool("playStory", "()Z"));
    ASSERT_TRUE(callBool("isPlayerPlaying", "()Z"));
    EXPECT_TRUE(callBool("drawWindow", "()Z"));
    EXPECT_TRUE(callBool("drawWindow", "()Z"));
    // Pointer 2 differs from the pointer 1 of the refused touches, so the saved touch can only be
    // this one. 10.5 and 20.5 are exact as floats, so they print without rounding digits.
    EXPECT_TRUE(callBool("onTouchDown", "(IJFF)Z", 2, static_cast<jlong>(1234), 10.5f, 20.5f));
    EXPECT_TRUE(callBool("stopStory", "()Z"));
    EXPECT_TRUE(callBool("isPlayerReady", "()Z"));
    const std::string persist = readText(m_dir + "/persist.lua");
    // Three draws came before the play and two after it, so a count of 5 would mean the early ones
    // reached the story. The comma keeps 2 from matching 20 or more.
    EXPECT_NE(persist.find("updates = 2,"), std::string::npos) << persist;
    EXPECT_NE(persist.find("touch = { pointer = 2, x = 10.5, y = 20.5, time = 1234, phase = 0 }"),
              std::string::npos)
        << persist;
    env()->DeleteLocalRef(listener);
}

// A story whose first chunk crawls in from /slow/: the prepare thread waits
// for it (or for the manifest itself) when the host unloads.
TEST_F(NativeV2Test, UnloadWhilePreparingEndsThePrepareAndNothingIsReportedAfterwards) {
    test::NginxServer::Options options;
    // At 4 KiB a second the 256 KiB archive needs about 64 seconds and the padded manifest at
    // least 16. Both are far longer than the 2 seconds allowed for the unload, so it can't pass by
    // the download simply finishing.
    options.slowRate = 4 * 1024;
    test::NginxServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    // Incompressible, so the archive is as large as its file.
    std::string blob(256 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : blob) {
        c = static_cast<char>(random());
    }
    const std::string zipPath = m_dir + "/archive_000.zip";
    ASSERT_TRUE(test::writeZipArchive(zipPath, {{"story/scripts/app.lua", "Application = {}\n"}, {"blob", blob}},
                                      true));
    std::ifstream zip(zipPath, std::ios::binary);
    std::stringstream zipBytes;
    zipBytes << zip.rdbuf();
    ASSERT_TRUE(server.writeFile("slow/archive_000.zip", zipBytes.str()));
    test::ManifestXml manifest;
    manifest.addChunk(0, "slow/archive_000.zip", zipBytes.str().size());
    // 17 is the length of "Application = {}" with its newline.
    manifest.addResource("story/scripts/app.lua", 17, 0);
    manifest.addResource("blob", blob.size(), 0);
    ASSERT_TRUE(server.writeFile("manifest.xml", manifest.text()));
    // Trailing spaces are legal after the root element of an XML document, so the padding slows
    // the transfer without changing the content.
    ASSERT_TRUE(server.writeFile("slow/manifest.xml", manifest.text() + std::string(64 * 1024, ' ')));

    struct Case {
        const char* label;
        std::string manifestUrl;
    };
    const Case cases[] = {{"waiting for chunk 0", server.url("manifest.xml")},
                          {"reading the manifest", server.url("slow/manifest.xml")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        jobject listener = newListener();
        ASSERT_TRUE(load(listener, 2));
        ASSERT_TRUE(prepare("-manifest " + c.manifestUrl + " -package story -root " + m_dir));
        // Waits for the prepare thread, by name, to block. Unloading earlier could catch it before
        // it has reached the wait this test is about.
        ASSERT_TRUE(test::waitUntilAsleep("KL_PLAYER_PREP")); // in its wait
        EXPECT_TRUE(callBool("isPlayerPreparing", "()Z")) << listenerReports(listener);
        const auto start = std::chrono::steady_clock::now();
        callVoid("unloadKelvo", "()V");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2.0) << "unload waits for nothing but the prepare thread";
        EXPECT_EQ(getLoadedApiVersion(), -1);
        // Reports made during the unload are allowed. The count is taken after it returns and must
        // not have moved half a second later.
        const int after = listenerCount(listener);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(listenerCount(listener), after) << listenerReports(listener);
        EXPECT_FALSE(callBool("isPlayerPreparing", "()Z"));
        env()->DeleteLocalRef(listener);
    }
}

// A ".kqp" by its http:// address through the bridges the load binds: the
// header, the table, the manifest and every entry come by byte ranges. One
// server answers the entry list with a multipart body; the other answers at
// most one range per request, so a list of ranges gets the whole file (200),
// which the Java side cuts into single ranges.
TEST_F(NativeV2Test, ARemotePackagePlaysThroughTheBoundRangeDownloader) {
    test::NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    struct Case {
        const char* label;
        const char* path;
        bool gzip;
    };
    const Case cases[] = {{"multipart, zlib", "story.kqp", false}, {"single ranges, gzip", "single/story.kqp", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RemoteStory story = packRemoteStory(m_dir, c.gzip, 0);
        ASSERT_TRUE(server.writeFile(c.path, story.package));
        // Removes what the first case saved, since the expected text is the same for both and a
        // stale file would pass.
        std::remove((m_dir + "/persist.lua").c_str());
        jobject listener = newListener();
        ASSERT_TRUE(load(listener, 2));
        EXPECT_EQ(playRemote(listener, server.url(c.path)), story.expected) << server.logs();
        callVoid("unloadKelvo", "()V");
        env()->DeleteLocalRef(listener);
    }
}

// A server that closes without an answer: the prepare fails as for any lost
// network, bounded, and clear returns.
TEST_F(NativeV2Test, ARemotePackageBehindADroppingServerFailsThePrepare) {
    test::NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const RemoteStory story = packRemoteStory(m_dir, false, 0);
    ASSERT_TRUE(server.writeFile("drop/story.kqp", story.package));
    jobject listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    ASSERT_TRUE(prepare("-manifest " + server.url("drop/story.kqp") + " -package story -root " + m_dir));
    // Code 0 is the last of the three reports, so once it has arrived the list compared below is
    // complete.
    const int failed = awaitCode(listener, 0, 0);
    ASSERT_GE(failed, 0) << listenerReports(listener);
    EXPECT_EQ(listenerReports(listener), "10,2,No Network|10,1,Failed to initialize the application|0,0,");
    EXPECT_TRUE(callBool("clearStory", "()Z"));
    EXPECT_TRUE(callBool("isPlayerIdle", "()Z"));
    env()->DeleteLocalRef(listener);
}

// Unload while a large stored entry crawls in from /slow/ (the header and the
// table already read): the package detaches from the peer before the peer
// goes, and the next load plays the same story at full speed.
TEST_F(NativeV2Test, UnloadWithARangeRequestInFlightThenTheNextLoadPlays) {
    test::NginxServer::Options options;
    // The 2 MiB blob takes about 64 seconds at 32 KiB a second, which leaves the request running
    // while the test finds it and unloads.
    options.slowRate = 32 * 1024;
    test::NginxServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    const RemoteStory story = packRemoteStory(m_dir, false, 2 * 1024 * 1024);
    ASSERT_TRUE(server.writeFile("slow/story.kqp", story.package));
    ASSERT_TRUE(server.writeFile("story.kqp", story.package));

    jobject listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    ASSERT_TRUE(prepare("-manifest " + server.url("slow/story.kqp") + " -package story -root " + m_dir));
    // Good only until the unload below, which destroys the object, so it is used in the polling
    // loop and not after it.
    PackageFileSystem* package = packageFileSystem();
    ASSERT_NE(package, nullptr);
    bool inFlight = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!inFlight && std::chrono::steady_clock::now() < deadline) {
        // The state is tested first: a request that is pending before the package is ready belongs
        // to the header or the table, not to an entry.
        inFlight = package->state() == PackageFileSystem::kReady && package->pendingCount() > 0;
        if (!inFlight) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(inFlight) << listenerReports(listener);
    EXPECT_TRUE(callBool("isPlayerPreparing", "()Z"));
    callVoid("unloadKelvo", "()V");
    EXPECT_EQ(engineInitializeCount(), 0u);
    EXPECT_EQ(packageFileSystem(), nullptr) << "the package went with the engine object";
    env()->DeleteLocalRef(listener);

    // The file is removed so that the text compared below can only come from this second run.
    std::remove((m_dir + "/persist.lua").c_str());
    listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    EXPECT_EQ(playRemote(listener, server.url("story.kqp")), story.expected);
    env()->DeleteLocalRef(listener);
}

// What the recording script's "calls" table holds now.
std::vector<std::string> recordedCalls() {
    std::vector<std::string> out;
    lua_State* L = test::PlayerHarness::luaState();
    if (L == nullptr) {
        return out;
    }
    // The stack height is restored at the end whether or not "calls" was a table, so the running
    // script's state is left as it was found.
    const int top = lua_gettop(L);
    lua_getglobal(L, "calls");
    if (lua_istable(L, -1)) {
        const size_t n = lua_objlen(L, -1);
        // Lua arrays start at 1. The pop in the loop keeps the table on top of the stack, where
        // index -1 expects it in the next round.
        for (size_t i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, static_cast<int>(i));
            const char* text = lua_tostring(L, -1);
            // The string is copied before the pop, because the pointer is guaranteed only while
            // the value is on the stack. A value that isn't a string or a number gives null and is
            // kept as "", so positions still match.
            out.push_back(text != nullptr ? text : "");
            lua_pop(L, 1);
        }
    }
    lua_settop(L, top);
    return out;
}

// A story saved with downloadStory is played offline from the folder: its
// "story.manifest" is an XML manifest like any other.
TEST_F(NativeV2Test, ADownloadedCopyPlaysFromItsStoryManifest) {
    test::NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string script = test::kRecordingScript;
    const std::string zipPath = m_dir + "/archive0.zip";
    ASSERT_TRUE(test::writeZipArchive(zipPath, {{"story/scripts/app.lua", script}}));
    ASSERT_TRUE(server.writeFile("story/archive0.zip", readText(zipPath)));
    test::ManifestXml manifest;
    // The archive is named relative to the manifest and stands beside it, on the server as in the
    // saved folder.
    manifest.addChunk(0, "archive0.zip", 0);
    manifest.addResource("story/scripts/app.lua", script.size(), 0);
    manifest.addMachine("main", "intro");
    manifest.addState("main", "intro", {0});
    ASSERT_TRUE(server.writeFile("story/manifest.xml", manifest.text()));

    jobject listener = newListener();
    ASSERT_TRUE(load(listener, 2));
    const std::string copy = m_dir + "/copy";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    jstring url = text(server.url("story/manifest.xml").c_str());
    jstring folder = text(copy.c_str());
    // The call returns when the copy is complete: the manifest is read right after it and the
    // server is stopped, with no wait between.
    EXPECT_TRUE(callBool("downloadStory", "(Ljava/lang/String;Ljava/lang/String;Z)Z", url, folder, JNI_FALSE));
    env()->DeleteLocalRef(url);
    env()->DeleteLocalRef(folder);
    ASSERT_FALSE(readText(copy + "/story.manifest").empty());
    server.stop(); // offline from here on

    ASSERT_TRUE(prepare("-manifest file://" + copy + "/story.manifest -package story -root " + m_dir));
    ASSERT_GE(awaitCode(listener, 0, 2), 0) << listenerReports(listener);
    EXPECT_EQ(listenerReports(listener), "2,0,");
    EXPECT_TRUE(callBool("playStory", "()Z"));
    ASSERT_TRUE(callBool("isPlayerPlaying", "()Z"));
    EXPECT_TRUE(callBool("drawWindow", "()Z"));
    // Read while the story is still playing, because the table lives in the story's own Lua state.
    const std::vector<std::string> calls = recordedCalls();
    // Guards the index from the end below. The entries between the first and the last two aren't
    // checked.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "onInitialize");
    // One drawWindow runs an update and then a render, so these two are the last calls recorded.
    EXPECT_EQ(calls[calls.size() - 2], "onUpdate");
    EXPECT_EQ(calls.back(), "onRender");
    EXPECT_TRUE(callBool("stopStory", "()Z"));
    EXPECT_TRUE(callBool("clearStory", "()Z"));
    env()->DeleteLocalRef(listener);
}

} // namespace
} // namespace kelvo
