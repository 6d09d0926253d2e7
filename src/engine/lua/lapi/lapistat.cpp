/*
 * Gives scripts access to statistics, statistics log files, resource groups and the display.
 * Statistics and loggers are reached through handles to the objects themselves, which are released
 * before the object goes. A resource group's handle carries only the group's id, and each call
 * looks the group up again in the resource manager. The display functions take no object and ask
 * the render manager for the display at every call. In general, something missing gives the script
 * no value, while a wrong argument count is reported through luaArgumentCountError.
 */
#include "engine/lua/lapi/lapistat.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/stats.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_manager.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiStat, "LApiStat", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiStatLogger, "LApiStatLogger", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiResourceGroup, "LApiResourceGroup", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiDisplayDevice, "LApiDisplayDevice", LApiObject::typeRecord())

void luaPopStatValue(lua_State* L, Variant* out) {
    *out = Variant();
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    // Anything that is neither a number nor a string, such as nil, a boolean or a table, leaves
    // the empty Variant set above.
    const int type = lua_type(L, -1);
    // lua_isnumber also accepts strings that read as numbers, so "12" is stored as the integer 12,
    // not as text.
    if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, -1))) {
        const double number = lua_tonumber(L, -1);
        // Through f32 as stored; a finite double beyond f32 saturates to infinity.
        f32 value;
        // Converting a finite double beyond the f32 range is undefined in C++, so 1e300 is caught
        // here and becomes infinity. NaN and the infinities fail the isfinite test and convert
        // directly.
        if (std::isfinite(number) && std::fabs(number) > static_cast<double>(FLT_MAX)) {
            value = number > 0 ? INFINITY : -INFINITY;
        } else {
            value = static_cast<f32>(number);
        }
        // Integral values outside the i32 range stay floats.
        if (std::floor(value) == value && value >= -2147483648.0f && value < 2147483648.0f) {
            out->setInt(static_cast<i32>(value));
        } else {
            out->setFloat(value);
        }
    } else if (type == LUA_TSTRING) {
        out->setString(lua_tostring(L, -1));
    }
    // Comes last because the pointer from lua_tostring is only guaranteed while the string is on
    // the stack. It also runs for unsupported kinds, so that the arguments below stay in step.
    lua_pop(L, 1);
}

// Lets luaFunction and luaMethod take a Variant argument. It has to stand before statCreate and
// statSet, whose calls instantiate it.
template <>
struct LuaArgument<Variant> {
    static void pop(lua_State* L, Variant& v) { luaPopStatValue(L, &v); }
};

namespace {

// stat must not be null; both callers test it first. The handle has no parent, so it lives until
// statDestroy releases it.
void pushStat(lua_State* L, Stat* stat) {
    const HandleNode node = getHandle(stat, LApiStat::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiStat::typeRecord()->name());
}

// ---- Stat ----

int statCreate(lua_State* L) {
    // The kind of the starting value follows luaPopStatValue: a script passing 0 creates an
    // integer statistic, one passing 0.5 a float.
    return luaFunction<String, Variant, bool>(L, [L](String& name, Variant& value, bool resetEachFrame) {
        Stat* stat = StatRegistry::instance()->createStat(name.text(), value, resetEachFrame, "");
        if (stat == nullptr) {
            return 0;
        }
        pushStat(L, stat);
        return 1;
    });
}

int statFind(lua_State* L) {
    return luaFunction<String>(L, [L](String& name) {
        Stat* stat = StatRegistry::instance()->findStat(name.text());
        if (stat == nullptr) {
            return 0;
        }
        pushStat(L, stat);
        return 1;
    });
}

int statSet(lua_State* L) {
    return luaMethod<LApiStat, Stat, Variant>(L, [](Stat* stat, Variant& value) { stat->setValue(value); });
}

int statGet(lua_State* L) {
    return luaMethod<LApiStat, Stat>(L, [L](Stat* stat) {
        const Variant& value = stat->value();
        switch (value.kind()) {
        case Variant::Bool1:
            lua_pushboolean(L, value.boolAt(0));
            return 1;
        case Variant::Float1:
            lua_pushnumber(L, value.floatAt(0));
            return 1;
        case Variant::Int1:
            // With Lua's usual double numbers, every 32-bit integer, signed or unsigned, passes
            // through exactly.
            lua_pushnumber(L, value.intAt(0));
            return 1;
        case Variant::Uint1:
            lua_pushnumber(L, value.uintAt(0));
            return 1;
        case Variant::Text:
            lua_pushstring(L, value.text());
            return 1;
        // A value of a kind not listed above gives no result.
        default:
            return 0;
        }
    });
}

// The handle goes first; the registry deletes only the statistics it made.
int statDestroy(lua_State* L) {
    return luaMethod<LApiStat, Stat>(L, [](Stat* stat) {
        releaseHandle(findHandle(stat));
        // destroyStat may delete the statistic, and its name with it, so the name is passed as a
        // local copy. The copy takes the full kMaxName + 1 bytes, terminator included.
        char name[Stat::kMaxName + 1];
        std::memcpy(name, stat->name(), sizeof(name));
        StatRegistry::instance()->destroyStat(name);
    });
}

// ---- StatLogger ----

// Rows reach the file this many at a time, and at destroy.
constexpr u32 kLoggerRowsPerFlush = 64;

int statLoggerCreate(lua_State* L) {
    if (lua_gettop(L) < 3) {
        luaArgumentCountError(L, 3);
    }
    // The arguments are file name, table of column names and interval. With the interval popped,
    // the table is at -1 and the file name at -2, as the checks below expect.
    const i32 interval = luaPopInteger(L);
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    // Checked before the reference is taken, so no error leaves it behind.
    if (lua_type(L, -2) != LUA_TSTRING && lua_type(L, -2) != LUA_TNUMBER) {
        luaKindError(L, -2, "string");
    }
    // luaL_ref pops the table, which brings the file name to the top for luaPopString, and keeps
    // the table from being collected meanwhile.
    const int namesRef = luaL_ref(L, LUA_REGISTRYINDEX);
    String fileName;
    luaPopString(L, &fileName);
    lua_rawgeti(L, LUA_REGISTRYINDEX, namesRef);
    // The names are copied because the Lua strings are popped inside the loop; list points into
    // these copies. Its extra slot, null from the start, ends the list even when all kMaxStats
    // columns are used.
    String names[StatLogger::kMaxStats];
    const char* list[StatLogger::kMaxStats + 1] = {};
    u32 count = 0;
    // Lua arrays start at 1, hence count + 1. Reading stops at the first nil, so {"a", nil, "c"}
    // gives one column, and names beyond kMaxStats are ignored.
    while (count < StatLogger::kMaxStats) {
        lua_rawgeti(L, -1, static_cast<int>(count + 1));
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        const char* text = lua_tostring(L, -1);
        // An entry that has no string form, such as a table, still takes a column, with an empty
        // name.
        names[count].assign(text != nullptr ? text : "");
        list[count] = names[count].text();
        ++count;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // The reference is dropped before the checks below, so a refused logger does not keep the
    // table in the registry.
    luaL_unref(L, LUA_REGISTRYINDEX, namesRef);
    // No column, or a file outside the statistics directory: no logger.
    if (count == 0 || !isConfinedPath(fileName.text())) {
        // Only a refused path is logged; an empty column table returns silently.
        if (count != 0) {
            logError("StatLogger: statistics file '%s' refused\n", fileName.text());
        }
        return 0;
    }
    // The script owns the logger through its handle: the matching delete is in statLoggerDestroy.
    StatLogger* logger = new StatLogger();
    logger->setup(fileName.text(), list, static_cast<u32>(interval), kLoggerRowsPerFlush);
    const HandleNode node = getHandle(logger, LApiStatLogger::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiStatLogger::typeRecord()->name());
    return 1;
}

int statLoggerDestroy(lua_State* L) {
    return luaMethod<LApiStatLogger, StatLogger>(L, [](StatLogger* logger) {
        // The handle is found by the logger's address, so it goes before the delete and no script
        // reference is left pointing at freed memory.
        releaseHandle(findHandle(logger));
        delete logger;
    });
}

// ---- ResourceGroup ----

void* groupKey(u32 id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// The handle's pointer is a number in disguise and must never be dereferenced: id 500 is stored as
// address 500 and read back as 500. A reference that resolves to null gives 0, which stands for no
// group.
u32 groupId(const LApiResourceGroup& reference) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(resolveHandle(reference)));
}

// The live group behind a reference, or null.
ResourceGroup* findGroup(const LApiResourceGroup& reference, u32* id) {
    *id = groupId(reference);
    // A non-null result also means g_resourceManager is set; the callers rely on that and use it
    // without a test of their own.
    return *id != 0 && g_resourceManager != nullptr ? g_resourceManager->getGroup(*id) : nullptr;
}

int groupAddResource(lua_State* L) {
    if (lua_gettop(L) < 3) {
        luaArgumentCountError(L, 3);
    }
    String uri;
    String typeName;
    luaPopString(L, &uri);
    luaPopString(L, &typeName);
    const LApiResourceGroup self = LApiResourceGroup::popFromLua(L);
    u32 id = 0;
    ResourceGroup* group = findGroup(self, &id);
    if (group == nullptr) {
        return 0;
    }
    const u32 length = uri.length();
    // Addresses ending in "rsfx" are skipped before anything is requested. For "fx/glow.rsfx", 12
    // characters long, the comparison starts at position 8; the length test keeps the start inside
    // shorter strings.
    if (length >= 4 && std::strcmp(uri.text() + length - 4, "rsfx") == 0) {
        return 0;
    }
    // The type is given by name and looked up by its hash. If no valid handle comes back, the
    // group is unchanged and the script is not told.
    const ResourceHandle handle = g_resourceManager->getResource(Uri(uri.text()), fnv1aHash(typeName.text()));
    if (handle.isValid()) {
        group->addResource(handle);
    }
    return 0;
}

int groupPrefetch(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiResourceGroup self = LApiResourceGroup::popFromLua(L);
    u32 id = 0;
    // The group is only checked for existence here; the prefetch itself works by id.
    if (findGroup(self, &id) != nullptr) {
        g_resourceManager->prefetchGroup(id);
    }
    return 0;
}

int groupGetCount(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiResourceGroup self = LApiResourceGroup::popFromLua(L);
    u32 id = 0;
    ResourceGroup* group = findGroup(self, &id);
    // A group that is gone returns nothing, which a script can tell from the 0 of an empty group.
    if (group == nullptr) {
        return 0;
    }
    lua_pushnumber(L, group->getCount());
    return 1;
}

// Expects the receiving table on top of the stack and leaves it there, with the new array stored
// under key.
void pushUriArray(lua_State* L, const char* key, const Array<ResourceHandle>& handles, bool coercedOnly) {
    lua_newtable(L);
    int n = 0;
    for (const ResourceHandle& handle : handles) {
        if (coercedOnly && (handle.resource() == nullptr || handle.resource()->coerced() == 0)) {
            continue;
        }
        const Uri uri = handle.getUri();
        lua_pushstring(L, uri.text());
        // n grows only for the handles kept, so the array has no holes: if only the second of
        // three is coerced, it lands at index 1.
        lua_rawseti(L, -2, ++n);
    }
    lua_setfield(L, -2, key);
}

int groupStatus(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiResourceGroup self = LApiResourceGroup::popFromLua(L);
    u32 id = 0;
    ResourceGroup* group = findGroup(self, &id);
    if (group == nullptr) {
        return 0;
    }
    Array<ResourceHandle> pending;
    Array<ResourceHandle> loaded;
    g_resourceManager->getPendingResources(id, &pending);
    g_resourceManager->getLoadedResources(id, &loaded);
    lua_createtable(L, 0, 4);
    pushUriArray(L, "pending", pending, false);
    pushUriArray(L, "loaded", loaded, false);
    // Built from the loaded list again, so a coerced resource appears under both "loaded" and
    // "coerced".
    pushUriArray(L, "coerced", loaded, true);
    lua_pushnumber(L, group->getCount());
    lua_setfield(L, -2, "total");
    return 1;
}

int groupDestroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiResourceGroup self = LApiResourceGroup::popFromLua(L);
    u32 id = 0;
    ResourceGroup* group = findGroup(self, &id);
    if (group == nullptr) {
        return 0;
    }
    // Read before the destroy call, after which the group may no longer exist. With a count of 1
    // the handle is released too; with 2 it stays valid for the other user.
    const bool last = group->refCount() == 1;
    g_resourceManager->destroyResourceGroup(id);
    if (last) {
        releaseHandle(self.handle());
    }
    return 0;
}

// ---- DisplayDevice ----

DisplayDevice* currentDisplay() {
    RenderManager* render = findRenderManager();
    return render != nullptr ? render->getCurrentDisplay() : nullptr;
}

// Asks for the lens stereo display by type, whichever display is current, so the setters can act
// on a different display than the queries do.
DisplayDevice* headMountedDisplay() {
    RenderManager* render = findRenderManager();
    return render != nullptr ? render->getDisplay(DT_LENS_STEREO) : nullptr;
}

int displayGetType(lua_State* L) {
    DisplayDevice* display = currentDisplay();
    if (display == nullptr) {
        return 0;
    }
    lua_pushnumber(L, display->getType());
    return 1;
}

// One body for all the yes-or-no queries; the table below picks the member function. Having no
// display returns no value, which differs from a false answer.
template <bool (DisplayDevice::*Query)()>
int displayHas(lua_State* L) {
    DisplayDevice* display = currentDisplay();
    if (display == nullptr) {
        return 0;
    }
    lua_pushboolean(L, (display->*Query)());
    return 1;
}

template <bool (DisplayDevice::*Query)(Quaternion*)>
int displayQuaternion(lua_State* L) {
    DisplayDevice* display = currentDisplay();
    if (display == nullptr) {
        return 0;
    }
    Quaternion q;
    // q is read only after the query reports success; a failed query returns no value.
    if (!(display->*Query)(&q)) {
        return 0;
    }
    luaPushQuaternion(L, q);
    return 1;
}

int displayGetSensorFusionTranslation(lua_State* L) {
    DisplayDevice* display = currentDisplay();
    if (display == nullptr) {
        return 0;
    }
    Vector3 v;
    // This query takes a second argument, so it does not fit the template above and has its own
    // function.
    if (!display->getSensorFusionTranslation(&v, 0.0f)) {
        return 0;
    }
    luaPushVector3(L, v);
    return 1;
}

// The setters read their argument only when the head-mounted display exists.
int displaySetInterpupillaryDistanceScalar(lua_State* L) {
    DisplayDevice* display = headMountedDisplay();
    if (display == nullptr) {
        return 0;
    }
    return luaFunction<f32>(L, [display](f32 scalar) { display->setInterpupillaryDistanceScale(scalar); });
}

int displaySetFovScalar(lua_State* L) {
    DisplayDevice* display = headMountedDisplay();
    if (display == nullptr) {
        return 0;
    }
    return luaFunction<f32>(L, [display](f32 scalar) { display->setFieldOfViewScale(scalar); });
}

int displaySetSplashPath(lua_State* L) {
    // A dynamic_cast of null is null, so the one test below covers both a missing display and one
    // of another class.
    auto* display = dynamic_cast<LensStereoDisplay*>(headMountedDisplay());
    if (display == nullptr) {
        return 0;
    }
    return luaFunction<String>(L, [display](String& path) { display->setSplashPath(path.text()); });
}

} // namespace

int pushResourceGroup(lua_State* L, const char* name) {
    const u32 id = fnv1aHash(name);
    // An id of 0 is turned away because findGroup reads 0 as no group.
    if (id == 0 || g_resourceManager == nullptr) {
        return 0;
    }
    g_resourceManager->createResourceGroup(id);
    // The id comes from the name alone, so the same name leads to the same group and the same
    // handle key. The group is created first, so that the handle has something to find.
    const HandleNode node = getHandle(groupKey(id), LApiResourceGroup::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiResourceGroup::typeRecord()->name());
    return 1;
}

const luaL_Reg kStatMethods[] = {
    {"create", statCreate}, {"find", statFind}, {"set", statSet},
    {"get", statGet},       {"destroy", statDestroy}, {nullptr, nullptr},
};

const luaL_Reg kStatLoggerMethods[] = {
    {"create", statLoggerCreate},
    {"destroy", statLoggerDestroy},
    {nullptr, nullptr},
};

// There is no create entry: scripts receive groups from code that calls pushResourceGroup.
const luaL_Reg kResourceGroupMethods[] = {
    {"addResource", groupAddResource}, {"prefetch", groupPrefetch}, {"getCount", groupGetCount},
    {"status", groupStatus},           {"destroy", groupDestroy},   {nullptr, nullptr},
};

const luaL_Reg kDisplayDeviceMethods[] = {
    {"getType", displayGetType},
    {"hasSensorRotation", displayHas<&DisplayDevice::hasSensorRotation>},
    {"hasSensorFusionOrientation", displayHas<&DisplayDevice::hasSensorFusionOrientation>},
    {"isRoomBasedVR", displayHas<&DisplayDevice::isRoomBasedVR>},
    {"hasSensorFusionTranslation", displayHas<&DisplayDevice::hasSensorFusionTranslation>},
    {"getSensorRotation", displayQuaternion<&DisplayDevice::getSensorRotation>},
    {"getSensorFusionOrientation", displayQuaternion<&DisplayDevice::getSensorFusionOrientation>},
    {"getSensorFusionTranslation", displayGetSensorFusionTranslation},
    {"setInterpupillaryDistanceScalar", displaySetInterpupillaryDistanceScalar},
    {"setFovScalar", displaySetFovScalar},
    {"setSplashPath", displaySetSplashPath},
    {nullptr, nullptr},
};

} // namespace kelvo
