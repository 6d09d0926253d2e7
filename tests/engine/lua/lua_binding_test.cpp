/*
 * Checks the templates that turn a Lua call into a typed C++ call, using a small probe class. A
 * chunk calls a C function such as probeSet, which passes its parameter types and a body to
 * luaMethod or luaFunction. The argument count is checked first, then the values are read from the
 * top of the stack, last parameter first, and a method's body runs only if self resolves to an
 * object. The probe counts its living references, and the fixture's helpers expect zero after each
 * chunk, whether it ended normally or by an error. The last test reads objects of many script
 * classes through each class's reader.
 */
#include "engine/lua/lua_binding.h"

#include "engine/core/service.h"
#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/lua/lapi/lapiaudio.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapilight.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapiparticle.h"
#include "engine/lua/lapi/lapirendergraph.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapistat.h"
#include "engine/lua/lapi/lapistory.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lapi/lapivideo.h"
#include "engine/lua/lua_state.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// A reference class of the tests' own, counting the references alive.
int s_liveReferences = 0;

// Each constructor, the copy constructor included, adds one and the destructor takes one away, so
// the count returns to zero exactly when every reference built was also destroyed. Assignment
// creates no object and leaves the count alone.
class LApiProbe : public LApiObject {
public:
    KELVO_DECLARE_TYPE();
    LApiProbe() { ++s_liveReferences; }
    explicit LApiProbe(ScriptHandle h) : LApiObject(h) { ++s_liveReferences; }
    LApiProbe(const LApiProbe& other) : LApiObject(other) { ++s_liveReferences; }
    LApiProbe& operator=(const LApiProbe&) = default;
    ~LApiProbe() override { --s_liveReferences; }
    static LApiProbe popFromLua(lua_State* L) { return LApiProbe(popScriptHandle(L, typeRecord()->name())); }
};

KELVO_DEFINE_TYPE(LApiProbe, "LApiProbe", LApiObject::typeRecord())

// The engine object behind a probe.
struct Probe {
    f32 x = 0.0f;
    f32 scale = 0.0f;
    Probe* parent = nullptr;
    int touched = 0; // every body that ran
};

// The probes are held by pointer because handles and parent fields keep their addresses, which
// must not change when the vector grows.
std::vector<std::unique_ptr<Probe>> s_made;
f32 s_pair[2] = {};
// A table function has no self to record into, so what it received and how often it ran is kept at
// file scope.
int s_pairCalls = 0;

// Probe:set(self, x), a setter.
int probeSet(lua_State* L) {
    // The body returns nothing, and the Lua call then yields no values.
    return luaMethod<LApiProbe, Probe, f32>(L, [](Probe* p, f32 x) {
        p->x = x;
        ++p->touched;
    });
}

// Probe:get(self), a getter.
int probeGet(lua_State* L) {
    // A body that returns an int pushes its own results and gives their number, as a Lua C
    // function does.
    return luaMethod<LApiProbe, Probe>(L, [L](Probe* p) {
        ++p->touched;
        lua_pushnumber(L, p->x);
        return 1;
    });
}

// Probe:count(self), a getter whose class names 0 for a stale self.
int probeCount(lua_State* L) {
    // The second lambda answers when self resolves to nothing. Without one, as in probeGet, the
    // call gives no value at all.
    return luaMethod<LApiProbe, Probe>(
        L,
        [L](Probe* p) {
            lua_pushnumber(L, p->touched);
            return 1;
        },
        [L]() {
            lua_pushnumber(L, 0);
            return 1;
        });
}

// Probe:move(self, x, y): the first parameter is read last.
int probeMove(lua_State* L) {
    return luaMethod<LApiProbe, Probe, f32, f32>(L, [](Probe* p, f32 x, f32 y) {
        p->x = x + y;
        ++p->touched;
    });
}

// Probe:fail(self, other): raises inside the body, with both references alive.
int probeFail(lua_State* L) {
    // The error leaves the body while the reference parameter is alive. A jump past the C++ frames
    // would skip its destructor, and the live count would then stay above zero.
    return luaMethod<LApiProbe, Probe, LApiProbe>(L, [L](Probe* p, const LApiProbe&) {
        ++p->touched;
        luaL_error(L, "failed in the body");
    });
}

// Probe.pair(a, b), a table function.
int probePair(lua_State* L) {
    return luaFunction<f32, f32>(L, [](f32 a, f32 b) {
        s_pair[0] = a;
        s_pair[1] = b;
        ++s_pairCalls;
    });
}

// Probe.create(parent [, scale]): a creator that needs its parent object.
int probeCreate(lua_State* L) {
    return luaFunction<LApiProbe, LuaOptional<f32>>(L, [L](const LApiProbe& parent, const LuaOptional<f32>& scale) {
        // Only a method's self is resolved before the body runs. A table function gets the bare
        // reference and has to resolve it, and returning 0 here gives the script no value and
        // creates nothing.
        Probe* owner = resolveAs<Probe>(parent);
        if (owner == nullptr) {
            return 0;
        }
        s_made.push_back(std::make_unique<Probe>());
        Probe* made = s_made.back().get();
        made->parent = owner;
        made->scale = scale.given ? scale.value : 1.0f;
        // The parent's reference makes the new handle a child of the parent's, so releasing the
        // parent's handle also ends this one.
        pushScriptObject(L, getHandle(made, LApiProbe::typeRecord(), parent).handle, "LApiProbe");
        return 1;
    });
}

const luaL_Reg kProbeMethods[] = {
    {"set", probeSet},   {"get", probeGet},   {"count", probeCount},   {"move", probeMove},
    {"fail", probeFail}, {"pair", probePair}, {"create", probeCreate}, {nullptr, nullptr},
};

// One registered probe and one object of another class are available to the chunks as the globals
// probe and scene. Tests use run for chunks without results, number for a single result and error
// for the text of a raised error.
class LuaBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = m_state.state();
        // The engine's classes are registered first because Probe names LApiObject as its base.
        registerScriptClasses(L, 0, kEnvironmentClassCount);
        registerClass(L, "Probe", kProbeMethods, "LApiProbe", "LApiObject");
        getObjectManager()->start();
        m_probeHandle = getHandle(&m_probe, LApiProbe::typeRecord(), LApiObject::nullReference()).handle;
        m_sceneHandle = getHandle(&m_scene, LApiScene::typeRecord(), LApiObject::nullReference()).handle;
        pushScriptObject(L, m_probeHandle, "LApiProbe");
        lua_setglobal(L, "probe");
        pushScriptObject(L, m_sceneHandle, "LApiScene");
        lua_setglobal(L, "scene");
        s_liveReferences = 0;
        s_pairCalls = 0;
        s_pair[0] = s_pair[1] = 0.0f;
        s_made.clear();
    }
    void TearDown() override {
        s_made.clear();
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
    }

    // Runs chunk; "" when it ran, else the error text. The references built
    // on the way are gone either way.
    std::string run(const char* chunk) {
        std::string error;
        if (!m_state.runString("call", chunk)) {
            error = "failed";
        }
        lua_settop(L, 0);
        // The count is taken once the chunk has ended and its stack is empty, so a reference still
        // alive here was never destroyed.
        EXPECT_EQ(s_liveReferences, 0) << chunk;
        return error;
    }
    // Runs chunk, which returns one value, and gives it as a number.
    double number(const char* chunk) {
        EXPECT_EQ(luaL_loadstring(L, chunk), 0) << chunk;
        EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        const double value = lua_tonumber(L, -1);
        lua_settop(L, 0);
        EXPECT_EQ(s_liveReferences, 0) << chunk;
        return value;
    }
    // The error a chunk raises, or "".
    std::string error(const char* chunk) {
        EXPECT_EQ(luaL_loadstring(L, chunk), 0) << chunk;
        std::string text;
        if (lua_pcall(L, 0, 0, 0) != 0) {
            // The text is copied before the stack is cleared, because the string belongs to Lua
            // and may be collected afterwards.
            text = lua_tostring(L, -1);
        }
        lua_settop(L, 0);
        EXPECT_EQ(s_liveReferences, 0) << chunk;
        return text;
    }

    LuaState m_state{"test", nullptr};
    lua_State* L = nullptr;
    Probe m_probe;
    // An int is enough to stand for a scene, since only its address is entered under the scene's
    // type record.
    int m_scene = 0;
    ScriptHandle m_probeHandle = 0;
    ScriptHandle m_sceneHandle = 0;
};

TEST_F(LuaBindingTest, MethodsReadTheirParametersAndSelf) {
    EXPECT_EQ(run("probe:set(4)"), "");
    EXPECT_EQ(m_probe.x, 4.0f);
    EXPECT_EQ(number("return probe:get()"), 4.0);
    // Lua's number conversion accepts a string that reads as a number, so 1 + 2.5 gives 3.5.
    EXPECT_EQ(run("probe:move(1, '2.5')"), "");
    EXPECT_EQ(m_probe.x, 3.5f);
    EXPECT_EQ(number("return select('#', probe:set(1))"), 0.0); // setters push nothing
    // Four bodies have run so far: set, get, move and the set inside select. The count method does
    // not add itself.
    EXPECT_EQ(number("return probe:count()"), 4.0);
}

TEST_F(LuaBindingTest, TooFewArgumentsRaiseBeforeAnythingChanges) {
    // The dot form passes self by hand, so a call can be made one value short or without self.
    const char* calls[] = {"probe.set(probe)", "probe.move(probe, 1)", "probe.get()", "Probe.pair(1)",
                           "Probe.create()"};
    for (const char* call : calls) {
        const std::string text = error(call);
        EXPECT_NE(text.find("arguments expected, got"), std::string::npos) << call << ": " << text;
    }
    // Self counts as an argument, so a setter with one parameter expects 2.
    EXPECT_NE(error("probe.set(probe)").find("2 arguments expected, got 1"), std::string::npos);
    EXPECT_EQ(m_probe.touched, 0);
    EXPECT_EQ(s_pairCalls, 0);
    EXPECT_TRUE(s_made.empty());
}

// Exactly as many values as the method takes are read from the top.
TEST_F(LuaBindingTest, ExtraArgumentsAreReadInPlaceOfTheLastParameters) {
    m_probe.x = 7.0f;
    // (self, x) given (probe, 1, 2): x = 2 and self = 1, which is no object.
    EXPECT_EQ(run("probe:set(1, 2)"), "");
    EXPECT_EQ(m_probe.x, 7.0f);
    EXPECT_EQ(m_probe.touched, 0);
    // Both values are probes here, so whichever is read as self resolves. In the next call the top
    // value 5 is taken as self, and the getter gives nothing.
    EXPECT_EQ(number("return select('#', probe:get(probe))"), 1.0);
    EXPECT_EQ(number("return select('#', probe:get(5))"), 0.0);
    EXPECT_EQ(run("Probe.pair(1, 2, 3)"), "");
    EXPECT_EQ(s_pair[0], 2.0f);
    EXPECT_EQ(s_pair[1], 3.0f);
    EXPECT_EQ(s_pairCalls, 1);
}

TEST_F(LuaBindingTest, ASelfThatResolvesToNothingDoesNothing) {
    // Another class's object, nil, a plain table, a copied __object field of
    // another class: the null handle or a handle of the wrong class.
    const char* selves[] = {"scene", "nil", "{}", "setmetatable({__object = scene.__object}, getmetatable(probe))"};
    // The last entry carries the probe's metatable but the scene's handle. It passes as a probe by
    // its looks, so the refusal has to come from the type the handle was entered with.
    for (const char* self : selves) {
        const std::string set = std::string("Probe.set(") + self + ", 9)";
        EXPECT_EQ(run(set.c_str()), "") << self;
        const std::string get = std::string("return select('#', Probe.get(") + self + "))";
        // select('#') tells no value from a nil, which would count as 1.
        EXPECT_EQ(number(get.c_str()), 0.0) << self;
        const std::string count = std::string("return Probe.count(") + self + ")";
        EXPECT_EQ(number(count.c_str()), 0.0) << self; // the class's default
    }
    EXPECT_EQ(m_probe.touched, 0);

    // A stale self: the script object stays a valid value whose methods do nothing.
    releaseHandle(m_probeHandle);
    EXPECT_EQ(run("probe:set(9)"), "");
    EXPECT_EQ(number("return select('#', probe:get())"), 0.0);
    EXPECT_EQ(number("return probe:count()"), 0.0);
    EXPECT_EQ(m_probe.x, 0.0f);
    EXPECT_EQ(m_probe.touched, 0);
}

TEST_F(LuaBindingTest, AnArgumentErrorLeavesTheEngineUntouched) {
    m_probe.x = 7.0f;
    struct Case {
        const char* call;
        const char* message;
    };
    // Each call has enough values, so it passes the count check and fails on a type. In the first
    // one, 2 has already been read when 'a' raises, which shows that the body waits for all
    // parameters. The last one shows that an optional parameter of the wrong type raises instead
    // of taking its default.
    const Case cases[] = {
        {"probe:move('a', 2)", "number expected, got string"}, // the first parameter, read last
        {"probe:move(1, {})", "number expected, got table"},
        {"probe:set(nil)", "number expected, got nil"},
        {"Probe.pair(1, true)", "number expected, got boolean"},
        {"Probe.create(probe, 'x')", "number expected, got string"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(error(c.call).find(c.message), std::string::npos) << c.call;
    }
    EXPECT_EQ(m_probe.x, 7.0f);
    EXPECT_EQ(m_probe.touched, 0);
    EXPECT_EQ(s_pairCalls, 0);
    EXPECT_TRUE(s_made.empty());
}

TEST_F(LuaBindingTest, ACreatorReadsItsObjectAndItsOptionalParameter) {
    EXPECT_EQ(run("made = Probe.create(probe)"), "");
    ASSERT_EQ(s_made.size(), 1u);
    EXPECT_EQ(s_made[0]->parent, &m_probe);
    EXPECT_EQ(s_made[0]->scale, 1.0f);
    EXPECT_EQ(run("made2 = Probe.create(made, 3)"), "");
    ASSERT_EQ(s_made.size(), 2u);
    EXPECT_EQ(s_made[1]->parent, s_made[0].get());
    EXPECT_EQ(s_made[1]->scale, 3.0f);
    EXPECT_EQ(number("made2:set(6); return made2:get()"), 6.0);
    // The made probes are children of their parent's handle.
    releaseHandle(m_probeHandle);
    // The release reaches down two levels: made hangs below probe, and made2 below made.
    EXPECT_EQ(number("return select('#', made2:get())"), 0.0);

    // The parent resolving to nothing: the creator needs it and gives nothing.
    const char* orphans[] = {"Probe.create(nil)", "Probe.create(scene)", "Probe.create(probe)",
                             "Probe.create(made, 3, 4)"};
    // The release above also left probe and made stale, so no call in this list has a living
    // parent.
    for (const char* call : orphans) {
        const std::string chunk = std::string("return select('#', ") + call + ")";
        EXPECT_EQ(number(chunk.c_str()), 0.0) << call;
    }
    EXPECT_EQ(s_made.size(), 2u);
}

TEST_F(LuaBindingTest, AnErrorInTheBodyUnwindsThroughTheReferences) {
    EXPECT_NE(error("probe:fail(probe)").find("failed in the body"), std::string::npos);
    EXPECT_EQ(m_probe.touched, 1);
    // With three values given, the top two are read: the second probe becomes self and 1 becomes
    // the other reference. That one resolves to nothing, yet the body still runs, because only
    // self must resolve.
    EXPECT_NE(error("probe:fail(probe, 1)").find("failed in the body"), std::string::npos);
    EXPECT_EQ(m_probe.touched, 2);
}

// Each class's object reader, over the classes of script objects.
using Reader = void* (*)(lua_State*, ScriptHandle*);

// Reads the value on top of the stack as class R and checks that exactly one value was taken. The
// handle and the object it resolves to are given separately, so a null handle can be told from one
// that no longer resolves.
template <typename R>
void* readAs(lua_State* L, ScriptHandle* handle) {
    const int top = lua_gettop(L);
    R reference = R::popFromLua(L);
    EXPECT_EQ(lua_gettop(L), top - 1);
    EXPECT_TRUE(reference.m_node.children.isEmpty());
    *handle = reference.handle();
    return resolveHandle(reference);
}

struct ObjectClass {
    const TypeRecord* (*record)();
    Reader read;
};

// Pairs the type record of a class with its reader, so the two cannot drift apart in the table.
#define KELVO_OBJECT_CLASS(R) {R::typeRecord, readAs<R>}
// The test below picks LApiTransform by position 6 and LApiActor by position 7, so new entries
// belong after those two.
const ObjectClass kObjectClasses[] = {
    KELVO_OBJECT_CLASS(LApiObject),        KELVO_OBJECT_CLASS(LApiStat),
    KELVO_OBJECT_CLASS(LApiStatLogger),    KELVO_OBJECT_CLASS(LApiResourceGroup),
    KELVO_OBJECT_CLASS(LApiStoryFSM),      KELVO_OBJECT_CLASS(LApiScene),
    KELVO_OBJECT_CLASS(LApiTransform),     KELVO_OBJECT_CLASS(LApiActor),
    KELVO_OBJECT_CLASS(LApiCamera),        KELVO_OBJECT_CLASS(LApiAnimation),
    KELVO_OBJECT_CLASS(LApiMaterial),      KELVO_OBJECT_CLASS(LApiLight),
    KELVO_OBJECT_CLASS(LApiProjector),     KELVO_OBJECT_CLASS(LApiDepth),
    KELVO_OBJECT_CLASS(LApiAtmospherics),  KELVO_OBJECT_CLASS(LApiFog),
    KELVO_OBJECT_CLASS(LApiTextureAnimationManager), KELVO_OBJECT_CLASS(LApiVideoCubePlayer),
    KELVO_OBJECT_CLASS(LApiCameraController), KELVO_OBJECT_CLASS(LApiParticleEmitter),
    KELVO_OBJECT_CLASS(LApiTexture),       KELVO_OBJECT_CLASS(LApiRenderTarget),
    KELVO_OBJECT_CLASS(LApiPostEffect),    KELVO_OBJECT_CLASS(LApiRenderView),
    KELVO_OBJECT_CLASS(LApiRenderGraph),   KELVO_OBJECT_CLASS(LApiRenderGraphInstance),
    KELVO_OBJECT_CLASS(LApiRGSceneNode),   KELVO_OBJECT_CLASS(LApiRenderManager),
    KELVO_OBJECT_CLASS(LApiFlipbookSampler), KELVO_OBJECT_CLASS(LApiSound),
    KELVO_OBJECT_CLASS(LApiAudioEmitter),  KELVO_OBJECT_CLASS(LApiAudioManager),
    KELVO_OBJECT_CLASS(LApiDisplayDevice),
};
#undef KELVO_OBJECT_CLASS

// An object entered as each class comes back through its own reader and
// every ancestor's, and gives the null handle through any other.
TEST_F(LuaBindingTest, EachClassReaderTakesItsClassAndDerivedOnesOnly) {
    // One int per class gives each entered object an address of its own. The vector is never
    // resized, so the handles keep pointing at the right elements.
    std::vector<int> objects(std::size(kObjectClasses));
    for (size_t entered = 0; entered < std::size(kObjectClasses); ++entered) {
        const TypeRecord* record = kObjectClasses[entered].record();
        SCOPED_TRACE(record->name());
        const ScriptHandle handle = getHandle(&objects[entered], record, LApiObject::nullReference()).handle;
        ASSERT_NE(handle, 0u);
        for (const ObjectClass& reader : kObjectClasses) {
            // The expected answer comes from the type records themselves, so the table needs no
            // list of which class derives from which.
            const bool accepts = TypeRecord::isA(record, reader.record());
            pushScriptObject(L, handle, record->name());
            // The start value differs from 0, so a reader that wrote nothing could not pass for
            // one that gave the null handle.
            ScriptHandle got = 99;
            void* object = reader.read(L, &got);
            EXPECT_EQ(got, accepts ? handle : 0u) << reader.record()->name();
            EXPECT_EQ(object, accepts ? &objects[entered] : nullptr) << reader.record()->name();
        }
    }
    // The pairs the scripts meet most.
    const ScriptHandle actor = findHandle(&objects[7]);
    const ScriptHandle transform = findHandle(&objects[6]);
    ScriptHandle got = 0;
    pushScriptObject(L, actor, "LApiActor");
    // An actor is accepted where a transform is wanted, but a plain transform is refused as an
    // actor.
    EXPECT_EQ(readAs<LApiTransform>(L, &got), &objects[7]);
    pushScriptObject(L, transform, "LApiTransform");
    EXPECT_EQ(readAs<LApiActor>(L, &got), nullptr);
    EXPECT_EQ(got, 0u);
    // An empty stack is a missing argument.
    lua_pushcfunction(L, [](lua_State* S) -> int {
        // A C function called without arguments starts with an empty stack of its own, and the
        // protected call around it catches the error this raises.
        LApiCamera::popFromLua(S);
        return 0;
    });
    ASSERT_NE(lua_pcall(L, 0, 0, 0), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("LApiCamera expected, got no value"), std::string::npos);
    lua_settop(L, 0);
}

} // namespace
} // namespace kelvo
