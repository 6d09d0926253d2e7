/*
 * Answers script calls on the platform tables, mostly with fixed values, and passes analytics
 * calls on to the analytics service. The luaL_Reg tables at the end tie script names to functions,
 * and many names share one of four small functions that ignore their arguments. Functions that
 * take typed arguments read them through luaFunction and hand them to a lambda; the others work on
 * the Lua stack directly. The return value of a binding is the number of results it has pushed, so
 * a push and its count must change together.
 */
#include "engine/lua/lapi/lapiplatform.h"

#include "engine/lua/lua_binding.h"
#include "platform/android/analytics_manager.h"
#include "platform/android/jni_helpers.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiQuery, "LApiQuery", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiCalendar, "LApiCalendar", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiJavaAudio, "LApiJavaAudio", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiAnalytics, "LApiAnalytics", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiScheduler, "LApiScheduler", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiPlatformUtils, "LApiPlatformUtils", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiPowerUtils, "LApiPowerUtils", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiKelvoRjni, "LApiKelvoRjni", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiWifiUtils, "LApiWifiUtils", LApi::typeRecord())

namespace {

// Returning 0 tells Lua that there are no results, so a script that uses the call as a value sees
// nil. Arguments are left unread and go away with the call's stack.
int nothing(lua_State*) { return 0; }

int pushZero(lua_State* L) {
    lua_pushnumber(L, 0);
    return 1;
}

// A real boolean, unlike pushZero: Lua takes the number 0 as true in a condition, so the two are
// not interchangeable.
int pushFalse(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

int pushTrue(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

// ---- Analytics ----

int analyticsStart(lua_State* L) {
    return luaFunction<String>(L, [](String& name) { getAnalyticsManager()->start(name.text()); });
}

// Takes no arguments, so it calls the manager without going through luaFunction.
int analyticsStop(lua_State*) {
    getAnalyticsManager()->stopSession();
    return 0;
}

int analyticsSendDatapoint(lua_State* L) {
    return luaFunction<String>(L, [](String& text) { getAnalyticsManager()->pushNewDatapoint(text.text()); });
}

// The flag is read; the service takes the two names.
int analyticsSetFsmState(lua_State* L) {
    return luaFunction<String, String, bool>(L, [](String& fsm, String& state, bool) {
        getAnalyticsManager()->pushNewFsmState(fsm.text(), state.text());
    });
}

// Straight to the host's object, whether or not a session runs.
int analyticsSetState(lua_State* L) {
    return luaFunction<String>(L, [](String& text) {
        // Without a JNI environment no Java call can be made, so the state is dropped silently and
        // the script goes on.
        if (getJniEnv() == nullptr) {
            return;
        }
        // The class path, method name and signature are matched as text at run time, so a change
        // on the Java side has to be repeated here by hand.
        jobject analytics = callStaticObjectMethodByName("com/nuvrel/android/kelvo/common/AnalyticsManager",
                                                         "getInstance",
                                                         "()Lcom/nuvrel/android/kelvo/common/AnalyticsManager;");
        if (analytics == nullptr) {
            return;
        }
        jstring value = nullptr;
        // The call is made only when the Java string could be built. Both local references are
        // deleted by hand, because a native thread that does not return to Java keeps them in its
        // limited table; analytics is released on either path.
        if (newJavaString(&value, text.text()) != nullptr) {
            callVoidMethodByName(analytics, "pushNewDatapoint", "(Ljava/lang/String;)V", value);
            deleteLocalRef(&value);
        }
        deleteLocalRef(&analytics);
    });
}

int analyticsGetDefaultUID(lua_State* L) {
    lua_pushliteral(L, "");
    return 1;
}

// Widths outside 0 to 1024 are argument errors; a negative value is written
// by its magnitude.
constexpr i32 kMaxPaddedWidth = 1024;

// Writes exactly as many digits as the width asks for: value 42 with width 5 gives "00042", and
// 1234 with width 2 gives "34", since the higher digits do not fit. Width 0 gives an empty string.
int analyticsConvertIntToZeroPaddedInt(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // lua_isnumber also accepts strings that read as numbers, so a width of "5" works like 5.
    if (lua_type(L, -1) != LUA_TNUMBER && !lua_isnumber(L, -1)) {
        luaKindError(L, -1, "number");
    }
    const lua_Number width = lua_tonumber(L, -1);
    // The range test is negated so that NaN, which fails both comparisons, is refused too. A
    // fraction passes and is cut by the later cast, so 4.9 becomes 4.
    if (!(width >= 0 && width <= kMaxPaddedWidth)) {
        luaL_error(L, "bad argument #2 to 'convertIntToZeroPaddedInt' (width must be 0 to %d)",
                   static_cast<int>(kMaxPaddedWidth));
    }
    // The width has to leave the stack first, because luaPopInteger takes the value from the top.
    lua_pop(L, 1);
    const i64 value = luaPopInteger(L);
    u64 magnitude = value < 0 ? static_cast<u64>(-value) : static_cast<u64>(value);
    const i32 n = static_cast<i32>(width);
    char text[kMaxPaddedWidth + 1];
    // Fills from the right, lowest digit first. Once magnitude reaches 0 the remainder stays 0,
    // which makes the leading zeros without a separate step.
    for (i32 i = 0; i < n; ++i) {
        text[n - 1 - i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    // The length is passed explicitly, so the buffer needs no terminator.
    lua_pushlstring(L, text, static_cast<size_t>(n));
    return 1;
}

// ---- platform tables ----

int calendarDateDifference(lua_State* L) {
    // The three integers are still taken as arguments although the answer is 0 whatever they are.
    // The lambda's 1 is the result count.
    return luaFunction<i32, i32, i32>(L, [L](i32, i32, i32) {
        lua_pushnumber(L, 0);
        return 1;
    });
}

// Builds a new table on each call, so a script may change its copy. The size hint makes room for
// the four named fields; the field is set at -2 because the number lies above the table.
int calendarGetDate(lua_State* L) {
    lua_createtable(L, 0, 4);
    for (const char* key : {"day", "month", "year", "dayOfWeek"}) {
        lua_pushnumber(L, 0);
        lua_setfield(L, -2, key);
    }
    return 1;
}

// Serves both getLocalTime and getGMTTime, so the two give the same zero time and a script sees no
// offset between them.
int calendarGetTime(lua_State* L) {
    lua_createtable(L, 0, 3);
    for (const char* key : {"hour", "minute", "second"}) {
        lua_pushnumber(L, 0);
        lua_setfield(L, -2, key);
    }
    return 1;
}

int javaAudioGetStreamVolume(lua_State* L) {
    return luaFunction<f32>(L, [L](f32) {
        lua_pushnumber(L, 0);
        return 1;
    });
}

// The id is the string "0", not a number, so comparing it with 0 in Lua is false.
int avatarGetUniqueId(lua_State* L) {
    lua_pushliteral(L, "0");
    return 1;
}

int platformGetLocale(lua_State* L) {
    lua_pushliteral(L, "en");
    return 1;
}

int powerChargeStatus(lua_State* L) {
    lua_pushinteger(L, 1);
    return 1;
}

int powerBatteryLevel(lua_State* L) {
    lua_pushinteger(L, 100);
    return 1;
}

int schedulerSchedule(lua_State* L) {
    return luaFunction<bool, bool, i32, bool, i32, i32>(L, [](bool, bool, i32, bool, i32, i32) {});
}

int wifiGetWifiState(lua_State* L) {
    lua_pushinteger(L, -1);
    return 1;
}

} // namespace

const luaL_Reg kQueryMethods[] = {
    {"getPss", pushZero},
    {nullptr, nullptr},
};

const luaL_Reg kCalendarMethods[] = {
    {"getTimeZone", pushZero},
    {"getTimeZoneExact", pushZero},
    {"getWallClockTime", pushZero},
    {"getDateDifferenceInDays", calendarDateDifference},
    {"getDate", calendarGetDate},
    {"getLocalTime", calendarGetTime},
    {"getGMTTime", calendarGetTime},
    {nullptr, nullptr},
};

// The queries that sound like yes or no give the number 0 here, so scripts have to compare with 0
// instead of testing the result itself.
const luaL_Reg kJavaAudioMethods[] = {
    {"getStreamVolume", javaAudioGetStreamVolume},
    {"getHeadsetState", pushZero},
    {"isMicrophoneMute", pushZero},
    {"isMusicActive", pushZero},
    {"isSpeakerphoneOn", pushZero},
    {"getRingerMode", pushZero},
    {"getMode", pushZero},
    {"requestFocus", pushZero},
    {nullptr, nullptr},
};

// The first four entries go through the analytics manager and setState goes to the Java object.
// Names bound to nothing accept any arguments and give no result.
const luaL_Reg kAnalyticsMethods[] = {
    {"start", analyticsStart},
    {"stop", analyticsStop},
    {"sendDatapoint", analyticsSendDatapoint},
    {"setFsmState", analyticsSetFsmState},
    {"setState", analyticsSetState},
    {"getDefaultUID", analyticsGetDefaultUID},
    {"initialize", pushFalse},
    {"convertIntToZeroPaddedInt", analyticsConvertIntToZeroPaddedInt},
    {"setVersionString", nothing},
    {"dispatch", nothing},
    {"sendSessionComplete", nothing},
    {"setEnabled", nothing},
    {"setAnonymizeMode", nothing},
    {"setCustomDimension", nothing},
    {"setCustomMetric", nothing},
    {"sendEvent", nothing},
    {"sendView", nothing},
    {"markCrash", nothing},
    {nullptr, nullptr},
};

const luaL_Reg kSchedulerMethods[] = {
    {"schedule", schedulerSchedule},
    {"requestFrame", nothing},
    {"cancel", nothing},
    {nullptr, nullptr},
};

const luaL_Reg kPlatformUtilsMethods[] = {
    {"getLocale", platformGetLocale},
    {"isKeyguardLocked", pushFalse},
    {"viewUrl", nothing},
    {"collapseNotificationsPanel", nothing},
    {"vibrate", nothing},
    {nullptr, nullptr},
};

const luaL_Reg kPowerUtilsMethods[] = {
    {"getDeviceChargeStatus", powerChargeStatus},
    {"getBatteryLevel", powerBatteryLevel},
    {"isScreenOn", pushTrue},
    {nullptr, nullptr},
};

const luaL_Reg kAvatarMethods[] = {
    {"getUniqueId", avatarGetUniqueId},
    {"getByeByeDontShowAgainPreference", pushFalse},
    {"restart", nothing},
    {"setOverlayFrame", nothing},
    {"setOverlayAlpha", nothing},
    {"setOverlayTouchable", nothing},
    {"setWindowOrientation", nothing},
    {"setWindowKeepScreenOn", nothing},
    {"setWindowLockOrientation", nothing},
    {"setEnableActivity", nothing},
    {"updateActivityParams", nothing},
    {"exitPemble", nothing},
    {"showLibrary", nothing},
    {"showNotification", nothing},
    {"showNotificationForPackage", nothing},
    {"cancelNotification", nothing},
    {"setCanPreempt", nothing},
    {"savePreferences", nothing},
    {"showSplashScreen", nothing},
    {"refreshWidget", nothing},
    {"getUserViewedOptOut", nothing},
    {"setWindowVisibility", nothing},
    {nullptr, nullptr},
};

// getAccessPoints gives no result, so a script gets nil and not an empty list, and has to test for
// it before iterating.
const luaL_Reg kWifiUtilsMethods[] = {
    {"getWifiState", wifiGetWifiState},
    {"getAccessPoints", nothing},
    {nullptr, nullptr},
};

} // namespace kelvo
