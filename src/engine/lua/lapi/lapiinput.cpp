/*
 * Gives scripts the input and sensor functions, listed at the end in two method tables. A call
 * converts its Lua arguments, asks the input or sensor manager, and pushes the answer as a
 * boolean, number, vector, quaternion or table. Nothing is kept here between calls: the state
 * lives in the managers, which are fetched again on each call. Sensor functions that take a kind
 * check it against the manager's availability mask before using it, and return no value when it
 * fails. The fusion functions take no kind and do without that check.
 */
#include "engine/lua/lapi/lapiinput.h"

#include "engine/lua/lua_binding.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_manager.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiInput, "LApiInput", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiSensor, "LApiSensor", LApi::typeRecord())

namespace {

// A sensor kind: the script's number itself, so 2^32 is not kind 0; -1 for
// anything outside 0 to 11 (NaN included).
struct ScriptSensorKind {
    i32 value = -1;
};

} // namespace

// Lets luaFunction take a ScriptSensorKind parameter like a built-in one: the value on top of the
// stack is read, then popped. A number out of range is not an argument error here; it becomes -1
// and is turned down later by kindAvailable.
template <>
struct LuaArgument<ScriptSensorKind> {
    static void pop(lua_State* L, ScriptSensorKind& kind) {
        // lua_isnumber also accepts strings that convert to a number, so "3" passes as kind 3.
        if (lua_type(L, -1) != LUA_TNUMBER && !lua_isnumber(L, -1)) {
            luaKindError(L, -1, "number");
        }
        const lua_Number n = lua_tonumber(L, -1);
        lua_pop(L, 1);
        // The range is tested on the Lua number before the cast, since casting a value that does
        // not fit an i32 is undefined. Fractions are cut: 3.7 gives 3 and 11.5 gives 11, while
        // -0.5 fails the first test and gives -1. NaN fails both comparisons.
        kind.value = n >= 0 && n < static_cast<lua_Number>(kSensorKindCount) ? static_cast<i32>(n) : -1;
    }
};

namespace {

// ---- Input ----

// key, [flag]: the flag picks the set of this frame's changes.
template <bool (InputManager::*Changed)(u32, u32) const, bool Up>
int inputKey(lua_State* L) {
    // Changed is the per-frame query used when the flag is set, and Up turns the held state round
    // when it is not. One body thus serves isKeyDown and isKeyUp.
    return luaFunction<u32, LuaOptional<bool>>(L, [L](u32 key, LuaOptional<bool>& changed) {
        const InputManager* input = getInputManager();
        bool answer;
        if (changed.value) {
            answer = (input->*Changed)(key, 0);
        } else {
            // For a held key this is true != false, so isKeyDown answers true, and true != true,
            // so isKeyUp answers false.
            answer = input->isKeyDown(key, 0) != Up;
        }
        lua_pushboolean(L, answer);
        return 1;
    });
}

// The first argument is read and ignored, which keeps the flag in second place as in inputKey.
// Without the flag, anyKeyUp is true when no key at all is down, not when some key is up.
template <bool (InputManager::*Changed)() const, bool Up>
int inputAnyKey(lua_State* L) {
    return luaFunction<i32, LuaOptional<bool>>(L, [L](i32, LuaOptional<bool>& changed) {
        const InputManager* input = getInputManager();
        lua_pushboolean(L, changed.value ? (input->*Changed)() : input->anyKeyDown() != Up);
        return 1;
    });
}

// The script passes a bit number, not a mask. It is reduced to 0 to 31 so that the shift stays
// defined: 33 tests bit 1.
template <bool Up>
int inputModifier(lua_State* L) {
    return luaFunction<u32>(L, [L](u32 bit) {
        const bool down = (getInputManager()->getModifiers() & (1u << (bit & 31u))) != 0;
        lua_pushboolean(L, down != Up);
        return 1;
    });
}

int inputGetMouseButton(lua_State* L) {
    return luaFunction<u32, LuaOptional<bool>>(L, [L](u32 button, LuaOptional<bool>& doubleClick) {
        const InputManager* input = getInputManager();
        const u8 value = doubleClick.value ? input->getMouseDblClick(button) : input->getMouseButton(button);
        lua_pushboolean(L, value != 0);
        return 1;
    });
}

// The button byte, as getMouseButton(button); double clicks come from
// getMouseButton(button, true).
int inputGetMouseDblClick(lua_State* L) {
    return luaFunction<u32>(L, [L](u32 button) {
        lua_pushboolean(L, getInputManager()->getMouseButton(button) != 0);
        return 1;
    });
}

// From here to getTouchCount the getters read no argument, so whatever a script passes is ignored.
int inputIsMouseMoving(lua_State* L) {
    lua_pushboolean(L, getInputManager()->isMouseMoving());
    return 1;
}

int inputGetMousePosition(lua_State* L) {
    Vector2 v;
    getInputManager()->getMousePosition(&v.x, &v.y);
    luaPushVector2(L, v);
    return 1;
}

int inputGetMouseDelta(lua_State* L) {
    Vector2 v;
    getInputManager()->getMouseDelta(&v.x, &v.y);
    luaPushVector2(L, v);
    return 1;
}

int inputGetMouseWheelDelta(lua_State* L) {
    lua_pushnumber(L, getInputManager()->getMouseWheelDelta());
    return 1;
}

int inputGetDeviceRotation(lua_State* L) {
    lua_pushnumber(L, getInputManager()->getDeviceRotation());
    return 1;
}

int inputGetTouchCount(lua_State* L) {
    lua_pushnumber(L, getInputManager()->getTouchCount());
    return 1;
}

// The index is taken unsigned: -1 is past every touch.
int inputGetTouch(lua_State* L) {
    return luaFunction<u32>(L, [L](u32 index) {
        const TouchPoint* touch = getInputManager()->getTouch(index);
        // Past the last touch the function returns no value, so a script can loop over indices
        // until it gets nil.
        if (touch == nullptr) {
            return 0;
        }
        // Room for the seven named fields set below. Each value is pushed above the table, which
        // is why lua_setfield finds the table at -2.
        lua_createtable(L, 0, 7);
        lua_pushnumber(L, touch->id);
        lua_setfield(L, -2, "id");
        luaPushVector2(L, Vector2{touch->x, touch->y});
        lua_setfield(L, -2, "position");
        luaPushVector2(L, Vector2{touch->dx, touch->dy});
        lua_setfield(L, -2, "delta");
        lua_pushnumber(L, touch->time);
        lua_setfield(L, -2, "time");
        lua_pushnumber(L, touch->dt);
        lua_setfield(L, -2, "dt");
        lua_pushnumber(L, touch->phase);
        lua_setfield(L, -2, "phase");
        lua_pushnumber(L, touch->downThisFrame);
        lua_setfield(L, -2, "tapCount");
        return 1;
    });
}

// ---- Sensor ----

// Kinds outside 0 to 11 are never available, whatever the mask holds.
bool kindAvailable(const SensorManager* sensors, ScriptSensorKind kind) {
    // The sign test must come first: -1 cast to u32 would be a shift far beyond the width of the
    // mask. Callers check sensors for null before calling.
    return kind.value >= 0 && (sensors->getAvailableSensors() & (1u << static_cast<u32>(kind.value))) != 0;
}

// Returns true once the request has been handed to the manager, and nothing for an absent manager
// or unavailable kind. Unlike isActive and getStatus, it reads its arguments before looking at the
// manager.
int sensorSetActive(lua_State* L) {
    return luaFunction<ScriptSensorKind, bool>(L, [L](ScriptSensorKind kind, bool active) {
        SensorManager* sensors = getSensorManager();
        if (sensors == nullptr || !kindAvailable(sensors, kind)) {
            return 0;
        }
        sensors->setSensorActive(static_cast<u32>(kind.value), active);
        lua_pushboolean(L, 1);
        return 1;
    });
}

// Without any sensor no argument is read.
int sensorIsActive(lua_State* L) {
    SensorManager* sensors = getSensorManager();
    if (sensors == nullptr || sensors->getAvailableSensors() == 0) {
        return 0;
    }
    return luaFunction<ScriptSensorKind>(L, [L, sensors](ScriptSensorKind kind) {
        // Scripts can tell the cases apart: nil means the kind is not available, false means it is
        // available but switched off.
        if (!kindAvailable(sensors, kind)) {
            return 0;
        }
        lua_pushboolean(L, sensors->isActive(static_cast<u32>(kind.value)));
        return 1;
    });
}

void pushVector3Sample(lua_State* L, const SensorSample& s) {
    luaPushVector3(L, Vector3{s.values[0], s.values[1], s.values[2]});
}

// Returns a table with dt and one more field whose name and shape depend on the kind. For kind 5
// that is {dt, pressure}, with pressure taken from values[0].
int sensorGetStatus(lua_State* L) {
    SensorManager* sensors = getSensorManager();
    if (sensors == nullptr || sensors->getAvailableSensors() == 0) {
        return 0;
    }
    return luaFunction<ScriptSensorKind>(L, [L, sensors](ScriptSensorKind kind) {
        if (!kindAvailable(sensors, kind) || !sensors->isActive(static_cast<u32>(kind.value))) {
            return 0;
        }
        // An active sensor may still have no sample, and then the script gets nothing instead of a
        // table of zeros.
        const SensorSample* sample = sensors->getSample(static_cast<u32>(kind.value));
        if (sample == nullptr) {
            return 0;
        }
        // Indexed by the kind, so the order of the names must stay in step with the cases of the
        // switch below.
        static const char* const kFields[kSensorKindCount] = {
            "acceleration", "magnetic", "orientation", "gyro",   "light",    "pressure",
            "temperature",  "distance", "gravity",     "linearAcceleration", "rotation", "relativeHumidity",
        };
        lua_createtable(L, 0, 2);
        lua_pushnumber(L, sample->dt);
        lua_setfield(L, -2, "dt");
        // Every branch must leave exactly one value on the stack above the result table, because
        // the lua_setfield after the switch stores it under the kind's name.
        switch (kind.value) {
        case 0:
        case 1:
        case 3:
        case 8:
        case 9:
            pushVector3Sample(L, *sample);
            break;
        case 2:
            lua_createtable(L, 0, 3);
            lua_pushnumber(L, sample->values[0]);
            lua_setfield(L, -2, "azimuth");
            lua_pushnumber(L, sample->values[1]);
            lua_setfield(L, -2, "pitch");
            lua_pushnumber(L, sample->values[2]);
            lua_setfield(L, -2, "roll");
            break;
        case 10:
            luaPushQuaternion(L, Quaternion{sample->values[0], sample->values[1], sample->values[2],
                                            sample->values[3]});
            break;
        // Kinds 4, 5, 6, 7 and 11 are single readings.
        default:
            lua_pushnumber(L, sample->values[0]);
            break;
        }
        lua_setfield(L, -2, kFields[kind.value]);
        return 1;
    });
}

int sensorSetFusionEnabled(lua_State* L) {
    return luaFunction<bool>(L, [](bool on) {
        if (SensorManager* sensors = getSensorManager()) {
            sensors->setSensorFusionEnabled(on);
        }
    });
}

int sensorGetFusionEnabled(lua_State* L) {
    SensorManager* sensors = getSensorManager();
    lua_pushboolean(L, sensors != nullptr && sensors->getSensorFusionEnabled());
    return 1;
}

// Without a manager a default-constructed quaternion is pushed, so the script gets a quaternion
// either way.
int sensorGetFusionOrientation(lua_State* L) {
    SensorManager* sensors = getSensorManager();
    luaPushQuaternion(L, sensors != nullptr ? sensors->getSensorFusionOrientation() : Quaternion());
    return 1;
}

// Sets the switch and a curve in one call, the curve even when on is false. It equals
// setSensorFusionLowpassFilterCurve(1, 1, value, value, {0, 0}, {1, 1}) from a script, plus the
// switch.
int sensorSetLowpassFilterEnabled(lua_State* L) {
    return luaFunction<bool, f32>(L, [](bool on, f32 value) {
        if (SensorManager* sensors = getSensorManager()) {
            sensors->setSensorFusionLowpassFilterEnabled(on);
            sensors->setSensorFusionLowpassFilterCurve(0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, value, value);
        }
    });
}

// Changes only the switch and leaves the curve as it was.
int sensorSetLowpassFilterEnable(lua_State* L) {
    return luaFunction<bool>(L, [](bool on) {
        if (SensorManager* sensors = getSensorManager()) {
            sensors->setSensorFusionLowpassFilterEnabled(on);
        }
    });
}

// The script gives the four numbers first and the two points last; the manager takes the points
// first, so the order is changed in the call.
int sensorSetLowpassFilterCurve(lua_State* L) {
    return luaFunction<f32, f32, f32, f32, Vector2, Vector2>(
        L, [](f32 a, f32 b, f32 c, f32 d, Vector2& p0, Vector2& p1) {
            if (SensorManager* sensors = getSensorManager()) {
                sensors->setSensorFusionLowpassFilterCurve(p0.x, p0.y, p1.x, p1.y, a, b, c, d);
            }
        });
}

int sensorPause(lua_State*) {
    if (SensorManager* sensors = getSensorManager()) {
        sensors->pauseDevice();
    }
    return 0;
}

int sensorResume(lua_State*) {
    if (SensorManager* sensors = getSensorManager()) {
        sensors->resumeDevice();
    }
    return 0;
}

} // namespace

// The two template arguments of a key entry belong together: the pressed query goes with false,
// the released query with true. Mixing them would make the answers with and without the flag
// contradict each other.
const luaL_Reg kInputMethods[] = {
    {"isKeyDown", inputKey<&InputManager::wasKeyPressed, false>},
    {"isKeyUp", inputKey<&InputManager::wasKeyReleased, true>},
    {"anyKeyDown", inputAnyKey<&InputManager::anyKeyPressed, false>},
    {"anyKeyUp", inputAnyKey<&InputManager::anyKeyReleased, true>},
    {"isModifierDown", inputModifier<false>},
    {"isModifierUp", inputModifier<true>},
    {"getMouseButton", inputGetMouseButton},
    {"getMouseDblClick", inputGetMouseDblClick},
    {"isMouseMoving", inputIsMouseMoving},
    {"getMousePosition", inputGetMousePosition},
    {"getMouseDelta", inputGetMouseDelta},
    {"getMouseWheelDelta", inputGetMouseWheelDelta},
    {"getDeviceRotation", inputGetDeviceRotation},
    {"getTouchCount", inputGetTouchCount},
    {"getTouch", inputGetTouch},
    {nullptr, nullptr},
};

// Two names differ only in their last letter: the one ending in Enabled takes a switch and a curve
// value, the one ending in Enable just the switch.
const luaL_Reg kSensorMethods[] = {
    {"setActive", sensorSetActive},
    {"isActive", sensorIsActive},
    {"getStatus", sensorGetStatus},
    {"setSensorFusionEnabled", sensorSetFusionEnabled},
    {"getSensorFusionEnabled", sensorGetFusionEnabled},
    {"getSensorFusionOrientation", sensorGetFusionOrientation},
    {"setSensorFusionLowpassFilterEnabled", sensorSetLowpassFilterEnabled},
    {"setSensorFusionLowpassFilterEnable", sensorSetLowpassFilterEnable},
    {"setSensorFusionLowpassFilterCurve", sensorSetLowpassFilterCurve},
    {"pause", sensorPause},
    {"resume", sensorResume},
    {nullptr, nullptr},
};

} // namespace kelvo
