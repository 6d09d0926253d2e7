/*
 * Runs the JNI helpers against a real JVM and checks what they return, what they log and which
 * references and threads they leave behind. The fixture resets a Java probe class before each
 * test, and tables of lambdas run through one checker that looks for pending exceptions, JVM
 * output and the number of warnings. Later tests take the VM pointer away, loop on a worker
 * thread, attach and detach threads, and send text both ways. The Java static fields, the stored
 * VM pointer and the host context outlive a single test, so a test that changes the VM pointer or
 * the host context puts it back.
 */
#include "platform/android/jni_helpers.h"

#include "engine/core/string.h"
#include "support/jvm.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using test::JvmTest;

// Class names use slashes, the form JNI looks classes up by. A descriptor for the same class adds
// "L" in front and ";" behind, as in the getInstance signature below.
constexpr const char* kProbe = "com/nuvrel/kelvo/test/JniProbe";
// The static initialiser of this class throws, so the class exists but using it fails with an
// exception.
constexpr const char* kFailingInit = "com/nuvrel/kelvo/test/FailingInit";
constexpr const char* kNoClass = "com/nuvrel/kelvo/test/NoSuchClass";
// "é漢🎬": two, three and four bytes in UTF-8; the last is a surrogate pair in Java.
constexpr const char* kWideText = "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\xAC";

// Gives each test a freshly reset probe class and a local reference to its instance. The Java side
// records in static fields what it received, and lastText() reads that back.
class JniHelpersTest : public JvmTest {
protected:
    // The base class goes first because the calls below need its environment. A failed ASSERT here
    // makes gtest skip the test body, so tests may use m_probe without checking it.
    void SetUp() override {
        JvmTest::SetUp();
        callStaticVoidMethodByName(kProbe, "reset", "()V");
        m_probe = callStaticObjectMethodByName(kProbe, "getInstance", "()Lcom/nuvrel/kelvo/test/JniProbe;");
        ASSERT_NE(m_probe, nullptr);
    }

    void TearDown() override {
        // The reference goes while the environment is still up, hence before the base class tears
        // down.
        deleteLocalRef(&m_probe);
        JvmTest::TearDown();
    }

    // JniProbe.lastText as the engine reads it ("<null>" for null).
    std::string lastText() {
        // Each read makes a new local reference, which is why it is deleted below even though the
        // field itself stays set.
        jobject text = getStaticObjectFieldByName(kProbe, "lastText", "Ljava/lang/String;");
        if (text == nullptr) {
            return "<null>";
        }
        String out;
        // EXPECT rather than ASSERT, so that a failed read still reaches the delete below.
        EXPECT_TRUE(readJavaString(env(), static_cast<jstring>(text), &out));
        deleteLocalRef(&text);
        return out.text();
    }

    // A local reference of the test's main thread. JNI does not allow its use on another thread,
    // so a worker fetches its own.
    jobject m_probe = nullptr;
};

// One row per helper call: run it and check its answer.
struct Row {
    const char* label;
    // May capture locals of the test by reference, so the rows have to run before those locals go
    // out of scope.
    std::function<void()> check;
};

// Runs the rows in order under one log capture. The warning count is the sum over the whole table,
// so a caller adds up what its rows should log and passes the total.
void runRows(JNIEnv* env, const std::vector<Row>& rows, size_t expectedWarnings) {
    test::LogCapture log;
    // Only JVM output after this point counts, so what the set-up or an earlier test printed does
    // not fail the table.
    size_t mark = test::jvmOutputMark();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        row.check();
        // Checked after each row so that the trace names the row that left an exception. JNI
        // forbids most calls while one is pending, so a leftover would also spoil the rows after
        // it.
        EXPECT_FALSE(env->ExceptionCheck());
    }
    EXPECT_EQ(test::jvmOutputSince(mark), "") << "the JVM printed something";
    EXPECT_EQ(log.countContaining("JNI: "), expectedWarnings);
}

// Each row uses arguments and results that a wrong lookup or a wrong conversion would change, and
// the whole table must log no warning.
TEST_F(JniHelpersTest, EveryHelperAnswersANormalCall) {
    // Passing null for the out parameter leaves the returned reference as the only one. The rows
    // capture it by reference, so it is deleted after they have run.
    jstring hello = newJavaString(nullptr, "hello");
    ASSERT_NE(hello, nullptr);
    // The values are picked to expose mix-ups. The long row, for example, sends 1 << 40, which
    // does not fit in 32 bits, so a call through a 32-bit type could not return it plus 1.
    std::vector<Row> rows = {
        {"callVoidMethodByName",
         [&] {
             callVoidMethodByName(m_probe, "instanceVoid", "(Ljava/lang/String;)V", hello);
             EXPECT_EQ(lastText(), "hello");
         }},
        {"callObjectMethodByName",
         [&] {
             // Two references to one object may have different pointer values, so object identity
             // is asked of the JVM and not tested with ==.
             jobject self = callObjectMethodByName(m_probe, "instanceObject", "()Ljava/lang/Object;");
             EXPECT_TRUE(env()->IsSameObject(self, m_probe));
             deleteLocalRef(&self);
         }},
        {"callLongMethodByName",
         [&] { EXPECT_EQ(callLongMethodByName(m_probe, "instanceLong", "(J)J", jlong(1) << 40), (jlong(1) << 40) + 1); }},
        {"callBooleanMethodByName",
         [&] { EXPECT_TRUE(callBooleanMethodByName(m_probe, "instanceBoolean", "(Z)Z", JNI_FALSE)); }},
        {"callStringMethodByName",
         [&] {
             // Starts with other text so that the check below proves the result was written.
             String out("old");
             EXPECT_TRUE(callStringMethodByName(&out, m_probe, "instanceString", "(Ljava/lang/String;)Ljava/lang/String;",
                                                hello));
             EXPECT_STREQ(out.text(), "hello");
         }},
        {"callStaticObjectMethodByName",
         [&] {
             jobject o = callStaticObjectMethodByName(kProbe, "staticObject", "()Ljava/lang/Object;");
             EXPECT_TRUE(env()->IsSameObject(o, m_probe));
             deleteLocalRef(&o);
         }},
        {"callStaticStringMethodByName",
         [&] {
             String out;
             EXPECT_TRUE(callStaticStringMethodByName(&out, kProbe, "staticString",
                                                      "(Ljava/lang/String;)Ljava/lang/String;", hello));
             EXPECT_STREQ(out.text(), "hello");
         }},
        {"callStaticVoidMethodByName",
         [&] {
             // A text other than the "hello" of the first row, so that a value left in lastText
             // cannot pass for this call's effect.
             jstring bye = newJavaString(nullptr, "bye");
             callStaticVoidMethodByName(kProbe, "staticVoid", "(Ljava/lang/String;)V", bye);
             deleteLocalRef(&bye);
             EXPECT_EQ(lastText(), "bye");
         }},
        {"callStaticBooleanMethodByName",
         [&] { EXPECT_TRUE(callStaticBooleanMethodByName(kProbe, "staticBoolean", "(I)Z", jint(5))); }},
        {"callStaticFloatMethodByName",
         [&] { EXPECT_FLOAT_EQ(callStaticFloatMethodByName(kProbe, "staticFloat", "(F)F", jfloat(1.25f)), 2.5f); }},
        {"getStaticObjectFieldByName",
         [&] {
             // The probe has a method and a field with this name. The method returns the probe and
             // the field holds the string "field", so the text shows which of the two was reached.
             jobject field = getStaticObjectFieldByName(kProbe, "staticObject", "Ljava/lang/Object;");
             String out;
             EXPECT_TRUE(readJavaString(env(), static_cast<jstring>(field), &out));
             EXPECT_STREQ(out.text(), "field");
             deleteLocalRef(&field);
         }},
        {"a method that returns null counts as called",
         [&] {
             // The return value tells whether the call took place, not whether text came back. On
             // a null result the old text stays, so a caller that needs to tell the two apart must
             // set out beforehand.
             String out("kept");
             EXPECT_TRUE(callStringMethodByName(&out, m_probe, "instanceNullString", "()Ljava/lang/String;"));
             EXPECT_STREQ(out.text(), "kept");
             EXPECT_TRUE(callStaticStringMethodByName(&out, kProbe, "staticNullString", "()Ljava/lang/String;"));
             EXPECT_STREQ(out.text(), "kept");
         }},
    };
    runRows(env(), rows, 0);
    deleteLocalRef(&hello);
}

// A failed lookup or a throwing method leaves no exception pending;
// the helper gives its missing answer and logs one warning naming the member.
TEST_F(JniHelpersTest, MissingClassesMethodsObjectsAndThrowsGiveTheMissingAnswer) {
    const char* instanceMissing = "noSuchMethod";
    String out("untouched");
    // Holds out by reference. The rows copy this lambda, and the copies still look at the same
    // string.
    auto untouched = [&] { EXPECT_STREQ(out.text(), "untouched"); };
    std::vector<Row> rows;
    size_t warnings = 0;
    // Instance helpers: missing method, null object (no warning), throwing method.
    for (int kind = 0; kind < 3; ++kind) {
        // Three passes of five rows: kind 0 asks for a missing method, kind 1 passes a null
        // object, kind 2 calls a method that throws. Kinds 0 and 2 log five warnings each, kind 1
        // logs none.
        bool throwing = kind == 2;
        jobject object = kind == 1 ? nullptr : m_probe;
        warnings += kind == 1 ? 0 : 5;
        // Picks the method name for this pass. It captures by value because the rows run after the
        // loop, when throwing no longer exists.
        auto name = [=](const char* thrower) { return throwing ? thrower : instanceMissing; };
        rows.push_back({"callVoidMethodByName", [=] { callVoidMethodByName(object, name("instanceThrowVoid"), "()V"); }});
        rows.push_back({"callObjectMethodByName", [=] {
                            EXPECT_EQ(callObjectMethodByName(object, name("instanceThrowObject"), "()Ljava/lang/Object;"),
                                      nullptr);
                        }});
        rows.push_back({"callLongMethodByName",
                        [=] { EXPECT_EQ(callLongMethodByName(object, name("instanceThrowLong"), "()J"), 0); }});
        rows.push_back({"callBooleanMethodByName",
                        [=] { EXPECT_FALSE(callBooleanMethodByName(object, name("instanceThrowBoolean"), "()Z")); }});
        // Everything is copied except out, which the helper must be able to write to and which
        // untouched() has to see.
        rows.push_back({"callStringMethodByName", [=, &out] {
                            EXPECT_FALSE(callStringMethodByName(&out, object, name("instanceThrowString"),
                                                                "()Ljava/lang/String;"));
                            untouched();
                        }});
    }
    // Static helpers: missing class, a class whose initialisation throws,
    // missing method, throwing method. Each logs one warning.
    struct Target {
        const char* cls;
        bool throwing;
    };
    // Four targets with six rows each. The first use of a class whose initialiser throws reports
    // that error, and later uses report that the class cannot be used, so its rows meet more than
    // one kind of exception.
    for (Target t : {Target{kNoClass, false}, Target{kFailingInit, false}, Target{kProbe, false}, Target{kProbe, true}}) {
        auto name = [=](const char* thrower) { return t.throwing ? thrower : "noSuchStatic"; };
        warnings += 6;
        rows.push_back({"callStaticObjectMethodByName", [=] {
                            EXPECT_EQ(callStaticObjectMethodByName(t.cls, name("staticThrowObject"), "()Ljava/lang/Object;"),
                                      nullptr);
                        }});
        // The return value alone would not show a partial write, so out is checked too. It keeps
        // the same text through all the rows.
        rows.push_back({"callStaticStringMethodByName", [=, &out] {
                            EXPECT_FALSE(callStaticStringMethodByName(&out, t.cls, name("staticThrowString"),
                                                                      "()Ljava/lang/String;"));
                            untouched();
                        }});
        rows.push_back({"callStaticVoidMethodByName",
                        [=] { callStaticVoidMethodByName(t.cls, name("staticThrowVoid"), "()V"); }});
        rows.push_back({"callStaticBooleanMethodByName",
                        [=] { EXPECT_FALSE(callStaticBooleanMethodByName(t.cls, name("staticThrowBoolean"), "()Z")); }});
        rows.push_back({"callStaticFloatMethodByName",
                        [=] { EXPECT_EQ(callStaticFloatMethodByName(t.cls, name("staticThrowFloat"), "()F"), 0.0f); }});
        rows.push_back({"getStaticObjectFieldByName", [=] {
                            // No field throws; a missing one stands in for the throwing case.
                            EXPECT_EQ(getStaticObjectFieldByName(t.cls, "noSuchField", "Ljava/lang/Object;"), nullptr);
                        }});
    }
    // A signature whose return type does not fit the helper is refused before
    // any Java call, with a warning.
    warnings += 2;
    // The real return type is boolean, so reading the result as a long would be undefined. The
    // signature tells the helper this before the call is made.
    rows.push_back({"callLongMethodByName with a boolean signature",
                    [&] { EXPECT_EQ(callLongMethodByName(m_probe, "instanceBoolean", "(Z)Z", JNI_TRUE), 0); }});
    rows.push_back({"callStaticFloatMethodByName with a boolean signature",
                    [&] { EXPECT_EQ(callStaticFloatMethodByName(kProbe, "staticBoolean", "(I)Z", jint(1)), 0.0f); }});
    // The expected total is 36: ten from the instance helpers, 4 x 6 = 24 from the static ones and
    // two from the signatures that do not fit.
    runRows(env(), rows, warnings);
    // SetUp reset the probe, so any text here would have been stored by one of the rows.
    EXPECT_EQ(lastText(), "<null>") << "no missing call reached Java";
}

// The VM pointer is shared by the whole process. The checks up to its restoration are EXPECTs,
// because an ASSERT would leave the test early and the tests after it without a VM.
TEST_F(JniHelpersTest, WithoutAVmEveryHelperDoesNothing) {
    setJavaVm(nullptr);
    EXPECT_EQ(getJniEnv(), nullptr);
    String out("untouched");
    // A copy, so that m_probe still holds the reference for the comparison below and for TearDown.
    jobject object = m_probe;
    // A non-null marker that is only compared, not used as a reference. It shows that a failed
    // newJavaString clears its out parameter and does not leave the old value.
    jstring made = reinterpret_cast<jstring>(1);
    EXPECT_EQ(newJavaString(&made, "x"), nullptr);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(newUtfString("x"), nullptr);
    EXPECT_EQ(getUtfChars(nullptr), nullptr);
    callVoidMethodByName(object, "instanceVoid", "(Ljava/lang/String;)V", nullptr);
    EXPECT_EQ(callObjectMethodByName(object, "instanceObject", "()Ljava/lang/Object;"), nullptr);
    EXPECT_EQ(callLongMethodByName(object, "instanceLong", "(J)J", jlong(1)), 0);
    EXPECT_FALSE(callBooleanMethodByName(object, "instanceBoolean", "(Z)Z", JNI_FALSE));
    EXPECT_FALSE(callStringMethodByName(&out, object, "instanceString", "(Ljava/lang/String;)Ljava/lang/String;",
                                        nullptr));
    EXPECT_EQ(callStaticObjectMethodByName(kProbe, "staticObject", "()Ljava/lang/Object;"), nullptr);
    EXPECT_FALSE(callStaticStringMethodByName(&out, kProbe, "staticString", "(Ljava/lang/String;)Ljava/lang/String;",
                                              nullptr));
    callStaticVoidMethodByName(kProbe, "staticVoid", "(Ljava/lang/String;)V", nullptr);
    EXPECT_FALSE(callStaticBooleanMethodByName(kProbe, "staticBoolean", "(I)Z", jint(5)));
    EXPECT_EQ(callStaticFloatMethodByName(kProbe, "staticFloat", "(F)F", jfloat(1.0f)), 0.0f);
    EXPECT_EQ(getStaticObjectFieldByName(kProbe, "staticObject", "Ljava/lang/Object;"), nullptr);
    deleteLocalRef(&object); // no environment: nothing deleted
    // The pointer is not cleared either, so the reference is not lost and can be deleted once
    // there is a VM again.
    EXPECT_EQ(object, m_probe);
    EXPECT_STREQ(out.text(), "untouched");
    // Has to come before lastText() and TearDown, which both call into Java.
    setJavaVm(test::testJavaVm());
    EXPECT_EQ(lastText(), "<null>") << "nothing reached Java";
}

// On a thread the engine attached, local references would pile up
// until the thread ends; -Xcheck:jni warns once they pass the capacity.
TEST_F(JniHelpersTest, TenThousandCallsOfEachKindLeaveNoLocalReferences) {
    // A native thread has no Java frame whose return would free its local references. A helper
    // that leaked one per call would hold 10000 by the end of the loop.
    constexpr int kCalls = 10000;
    std::thread worker([&] {
        JNIEnv* e = getJniEnv();
        // A failed ASSERT in the lambda only leaves the lambda, so the join below is still
        // reached.
        ASSERT_NE(e, nullptr);
        // The worker needs a local reference of its own, as m_probe belongs to the test's main
        // thread.
        jobject probe = callStaticObjectMethodByName(kProbe, "getInstance", "()Lcom/nuvrel/kelvo/test/JniProbe;");
        ASSERT_NE(probe, nullptr);
        String out;
        for (int i = 0; i < kCalls; ++i) {
            // Alternates between ASCII and wide text so that both kinds pass through every text
            // helper. Even turns send the wide text and odd turns "abc".
            jstring text = newJavaString(nullptr, (i & 1) != 0 ? "abc" : kWideText);
            callVoidMethodByName(probe, "instanceVoid", "(Ljava/lang/String;)V", text);
            jobject self = callObjectMethodByName(probe, "instanceObject", "()Ljava/lang/Object;");
            deleteLocalRef(&self);
            callLongMethodByName(probe, "instanceLong", "(J)J", jlong(i));
            callBooleanMethodByName(probe, "instanceBoolean", "(Z)Z", JNI_TRUE);
            callStringMethodByName(&out, probe, "instanceString", "(Ljava/lang/String;)Ljava/lang/String;", text);
            jobject o = callStaticObjectMethodByName(kProbe, "staticObject", "()Ljava/lang/Object;");
            deleteLocalRef(&o);
            callStaticStringMethodByName(&out, kProbe, "staticString", "(Ljava/lang/String;)Ljava/lang/String;", text);
            callStaticVoidMethodByName(kProbe, "staticVoid", "(Ljava/lang/String;)V", text);
            callStaticBooleanMethodByName(kProbe, "staticBoolean", "(I)Z", jint(i));
            callStaticFloatMethodByName(kProbe, "staticFloat", "(F)F", jfloat(1.0f));
            jobject field = getStaticObjectFieldByName(kProbe, "staticObject", "Ljava/lang/Object;");
            deleteLocalRef(&field);
            // The characters are released before their string is deleted, since the release takes
            // the string as well.
            const char* chars = getUtfChars(text);
            releaseUtfChars(text, chars);
            deleteLocalRef(&text);
        }
        // The last turn is i = 9999, which is odd, so the text is "abc".
        EXPECT_STREQ(out.text(), "abc");
        deleteLocalRef(&probe);
        EXPECT_FALSE(e->ExceptionCheck());
    });
    // The output is read after the join, so that it includes what the JVM prints while the worker
    // detaches.
    worker.join();
    EXPECT_EQ(test::jvmProblems(test::jvmOutput()), "");
}

// The worker writes the locals and this thread reads them after the join, which orders the
// accesses without a lock.
TEST_F(JniHelpersTest, AnEngineThreadIsAttachedOnceAndDetachedAtItsEnd) {
    int before = test::liveJavaThreads();
    // Not a possible count, so a worker that did not get as far as counting cannot pass.
    int during = -1;
    JNIEnv* first = nullptr;
    JNIEnv* second = nullptr;
    std::thread worker([&] {
        first = getJniEnv();
        second = getJniEnv();
        during = test::liveJavaThreads();
    });
    worker.join();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // One more, not two: the second getJniEnv() found the environment that the first had stored.
    EXPECT_EQ(during, before + 1);
    // Destructors of thread-specific keys run before a join returns, so the count is already back.
    EXPECT_EQ(test::liveJavaThreads(), before) << "the key's destructor detached the thread";
}

// Follows one thread through attach, explicit detach, an attach made by others and a second attach
// by the engine.
TEST_F(JniHelpersTest, TheDetachHelperDetachesAndClearsTheStoredEnvironment) {
    int before = test::liveJavaThreads();
    std::thread worker([&] {
        JavaVM* vm = getJavaVm();
        ASSERT_NE(getJniEnv(), nullptr);
        detachJniEnv();
        JNIEnv* env = nullptr;
        // Asks the VM itself, since getJniEnv() would attach the thread again and hide the answer.
        EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6), JNI_EDETACHED);
        EXPECT_EQ(test::liveJavaThreads(), before + 1) << "counted from a thread attached only for the count";
        // The thread is attached at this moment, but by the counting helper. With no stored
        // environment the engine does not take that attachment for its own.
        detachJniEnv(); // nothing stored now: nothing happens
        // The test's own attach for the count above ends here.
        vm->DetachCurrentThread();
        // Attached again on demand, and detached again at the end.
        EXPECT_NE(getJniEnv(), nullptr);
    });
    worker.join();
    // The last getJniEnv() above attached the worker once more, so an equal count shows that the
    // detach at thread end still works after an explicit one.
    EXPECT_EQ(test::liveJavaThreads(), before);
}

// detachJniEnv() may undo only an attachment the engine made. Detaching a thread that Java or
// other code attached would take the environment from under its owner.
TEST_F(JniHelpersTest, AJavaThreadKeepsItsEnvironment) {
    // This thread created the JVM; another attached one stands for the Java
    // threads that deliver callbacks.
    EXPECT_EQ(getJniEnv(), env());
    detachJniEnv();
    JNIEnv* again = nullptr;
    EXPECT_EQ(getJavaVm()->GetEnv(reinterpret_cast<void**>(&again), JNI_VERSION_1_6), JNI_OK);
    // The same pointer as before, so the thread was not detached and attached again in between.
    EXPECT_EQ(again, env());

    std::thread other([&] {
        JavaVM* vm = getJavaVm();
        JNIEnv* own = nullptr;
        ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr), JNI_OK);
        // Finds the attachment already made here and does not create a second environment.
        EXPECT_EQ(getJniEnv(), own);
        detachJniEnv(); // not attached by the engine: left alone
        JNIEnv* still = nullptr;
        EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&still), JNI_VERSION_1_6), JNI_OK);
        // This thread attached itself, so it must also detach itself before it ends. The engine's
        // destructor is not responsible for it.
        EXPECT_EQ(vm->DetachCurrentThread(), JNI_OK);
    });
    other.join();
}

// Checks both reading paths, readJavaString and getUtfChars. JNI's own modified UTF-8 would write
// a surrogate pair as six bytes, so the four-byte character separates it from the standard form
// expected here.
TEST_F(JniHelpersTest, TextRoundTripsAsStandardUtf8) {
    struct Case {
        const char* engine;   // what the engine sends
        int javaLength;       // its length in UTF-16 units
        const char* readBack; // what the engine reads back
    } cases[] = {
        {kWideText, 4, kWideText},
        {"", 0, ""},
        {nullptr, 0, ""},
        {"plain ascii", 11, "plain ascii"},
        {"\xC3(", 2, "\xEF\xBF\xBD("}, // broken UTF-8 becomes U+FFFD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine != nullptr ? c.engine : "(null)");
        jstring s = nullptr;
        // EXPECT-style macros take s by reference, so it is compared after the call has written
        // it. The returned reference and the stored one are a single reference, deleted once.
        ASSERT_EQ(newJavaString(&s, c.engine), s);
        ASSERT_NE(s, nullptr);
        // Counts UTF-16 units, not characters: the three wide characters give 1 + 1 + 2 = 4.
        EXPECT_EQ(env()->GetStringLength(s), c.javaLength);
        // Not empty, so that the cases expecting "" prove that out was written.
        String out("x");
        EXPECT_TRUE(callStaticStringMethodByName(&out, kProbe, "staticString", "(Ljava/lang/String;)Ljava/lang/String;",
                                                 s));
        EXPECT_STREQ(out.text(), c.readBack);
        const char* chars = getUtfChars(s);
        ASSERT_NE(chars, nullptr);
        EXPECT_STREQ(chars, c.readBack);
        releaseUtfChars(s, chars);
        deleteLocalRef(&s);
    }
    // Java text with a surrogate pair and with a lone surrogate.
    const jchar pair[] = {0xD83C, 0xDFAC, 'a'};
    // A low surrogate with no high one before it, and a high one at the very end with nothing
    // after it. Each becomes one U+FFFD.
    const jchar lone[] = {'a', 0xDC00, 'b', 0xD800};
    jstring withPair = env()->NewString(pair, 3);
    jstring withLone = env()->NewString(lone, 4);
    ASSERT_FALSE(env()->ExceptionCheck());
    String out;
    EXPECT_TRUE(readJavaString(env(), withPair, &out));
    // The literal is split because a hex escape takes every hex digit that follows. Without the
    // split the letter a would become part of the escape.
    EXPECT_STREQ(out.text(), "\xF0\x9F\x8E\xAC" "a");
    EXPECT_TRUE(readJavaString(env(), withLone, &out));
    EXPECT_STREQ(out.text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // A null Java string is missing: out unchanged.
    out.assign("kept");
    EXPECT_FALSE(readJavaString(env(), nullptr, &out));
    EXPECT_STREQ(out.text(), "kept");
    env()->DeleteLocalRef(withPair);
    env()->DeleteLocalRef(withLone);
}

TEST_F(JniHelpersTest, TheHostContextIsAGlobalReferenceOfItsOwn) {
    jobject local = callStaticObjectMethodByName(kProbe, "staticObject", "()Ljava/lang/Object;");
    ASSERT_NE(local, nullptr);
    setHostContext(local);
    // Passes only if setHostContext made its own reference, because a local one would be invalid
    // from here on.
    deleteLocalRef(&local); // the caller's reference goes; the engine's stays
    jobject held = getHostContext();
    ASSERT_NE(held, nullptr);
    // A global reference can be used from any thread and after the creating call has returned,
    // which a stored context needs.
    EXPECT_EQ(env()->GetObjectRefType(held), JNIGlobalRefType);
    EXPECT_TRUE(env()->IsSameObject(held, m_probe));

    jstring other = newJavaString(nullptr, "another context");
    setHostContext(other); // replaces, deleting the one held before
    deleteLocalRef(&other);
    // From here on held is compared as a plain pointer value only. Its reference has been deleted
    // and must not be passed to JNI.
    EXPECT_NE(getHostContext(), held);
    String text;
    EXPECT_TRUE(readJavaString(env(), static_cast<jstring>(getHostContext()), &text));
    EXPECT_STREQ(text.text(), "another context");
    // The context belongs to the process, so it is cleared here and does not hold a Java object
    // into the next test.
    clearHostContext();
    EXPECT_EQ(getHostContext(), nullptr);
}

} // namespace
} // namespace kelvo
