#pragma once
// The one pattern every binding follows, so that a method is a few lines:
//
//   // Transform:setScale(self, x, y, z)
//   int setScale(lua_State* L) {
//       return luaMethod<LApiTransform, SGTransform, f32, f32, f32>(
//           L, [](SGTransform* node, f32 x, f32 y, f32 z) { node->setScale({x, y, z}); });
//   }
//
// The parameters are declared as types: self's reference class and its
// engine class, then every other parameter in order; LuaOptional<T> marks
// optional trailing ones. The helper
// 1. checks the argument count first: fewer values than the required
//    parameters (self counted) raise an argument error;
// 2. reads exactly as many values as the call gives parameters for, from the
//    top of the stack: the last parameter first, self last. The optional
//    parameters a call gives are decided by the stack size, so a caller's
//    extra arguments are read in place of the last parameters, and whatever
//    lies below self stays unread;
// 3. builds one reference (a copy of the null reference) per object
//    parameter and destroys it before returning, also when a Lua error
//    unwinds through the binding;
// 4. resolves self only once every argument is read, so a call that fails on
//    an argument has touched nothing; when self resolves to nothing (null,
//    stale, or of another class) the body does not run and the binding
//    returns no results, or what the stale handler pushes when the class
//    names a default;
// 5. returns what the body returns, the count of values it pushed (none for
//    a body that returns nothing: setters push nothing, getters one value).
//
// Object parameters reach the body as references; resolveAs<T> finds their
// engine objects. Functions without self (tables of functions, creators,
// and the AudioManager, DisplayDevice, RenderManager and
// TextureAnimationManager methods) are declared with luaFunction.

#include "engine/lua/lua_class.h"
#include "engine/lua/lua_values.h"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kelvo {

// A packed colour parameter 0xRRGGBBAA; it starts opaque white, which a value
// that is not a table leaves as it is (luaPopColor).
struct LuaColor {
    u32 rgba = 0xFFFFFFFFu;
};

// An optional trailing parameter: given tells whether the call passed it;
// otherwise value keeps its default.
template <typename T>
struct LuaOptional {
    T value{};
    bool given = false;
};

// How a parameter of each kind is read: into a value that starts at its
// type's default (the identity for Quaternion, Matrix4 and SRT). Object
// parameters are read by their reference class's popFromLua.
template <typename T, typename = void>
struct LuaArgument;

template <>
struct LuaArgument<f32> {
    static void pop(lua_State* L, f32& v) { v = luaPopNumber(L); }
};
template <>
struct LuaArgument<i32> {
    static void pop(lua_State* L, i32& v) { v = luaPopInteger(L); }
};
// The low 32 bits of the integer, as every binding keeps them.
template <>
struct LuaArgument<u32> {
    static void pop(lua_State* L, u32& v) { v = static_cast<u32>(luaPopInteger(L)); }
};
template <>
struct LuaArgument<bool> {
    static void pop(lua_State* L, bool& v) { v = luaPopBool(L); }
};
template <>
struct LuaArgument<String> {
    static void pop(lua_State* L, String& v) { luaPopString(L, &v); }
};
template <>
struct LuaArgument<Vector2> {
    static void pop(lua_State* L, Vector2& v) { luaPopVector2(L, &v); }
};
template <>
struct LuaArgument<Vector3> {
    static void pop(lua_State* L, Vector3& v) { luaPopVector3(L, &v); }
};
template <>
struct LuaArgument<Vector4> {
    static void pop(lua_State* L, Vector4& v) { luaPopVector4(L, &v); }
};
template <>
struct LuaArgument<Quaternion> {
    static void pop(lua_State* L, Quaternion& v) { luaPopQuaternion(L, &v); }
};
template <>
struct LuaArgument<LuaColor> {
    static void pop(lua_State* L, LuaColor& v) { luaPopColor(L, &v.rgba); }
};
template <>
struct LuaArgument<Matrix4> {
    static void pop(lua_State* L, Matrix4& v) { luaPopMatrix4(L, &v); }
};
template <>
struct LuaArgument<SRT> {
    static void pop(lua_State* L, SRT& v) { luaGetSRT(L, &v); }
};
template <typename T>
struct LuaArgument<T, std::enable_if_t<std::is_base_of_v<LApiObject, T>>> {
    static void pop(lua_State* L, T& v) { v.setHandle(T::popFromLua(L).handle()); }
};

// The engine object behind a reference, as T (null when it resolves to
// nothing).
template <typename T>
T* resolveAs(const LApiObject& reference) {
    return static_cast<T*>(resolveHandle(reference));
}

// Raises the argument error of a call with fewer values than the required
// parameters; never returns.
[[noreturn]] void luaArgumentCountError(lua_State* L, int required);

namespace binding_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<LuaOptional<T>> : std::true_type {};

// Optional parameters only after every required one.
template <typename... Params>
constexpr bool optionalsTrail() {
    constexpr bool optional[] = {false, IsOptional<Params>::value...};
    for (std::size_t i = 2; i < sizeof...(Params) + 1; ++i) {
        if (optional[i - 1] && !optional[i]) {
            return false;
        }
    }
    return true;
}

template <typename... Params>
constexpr int requiredCount() {
    return (0 + ... + (IsOptional<Params>::value ? 0 : 1));
}

template <typename T>
void popOne(lua_State* L, T& out, bool given) {
    if constexpr (IsOptional<T>::value) {
        if (given) {
            LuaArgument<decltype(out.value)>::pop(L, out.value);
            out.given = true;
        }
    } else {
        (void)given;
        LuaArgument<T>::pop(L, out);
    }
}

// Reads the parameters last first; parameter i is given when i < given.
template <typename Tuple, std::size_t... I>
void popAll(lua_State* L, Tuple& args, int given, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    (void)L;
    (void)given;
    (popOne(L, std::get<n - 1 - I>(args), static_cast<int>(n - 1 - I) < given), ...);
}

// How many parameters (self not counted) the call gives: every required
// one, and as many optional ones as the stack holds values for. Raises
// when the stack holds too few.
template <typename... Params>
int givenCount(lua_State* L, int selfCount) {
    static_assert(optionalsTrail<Params...>(), "optional parameters come last");
    constexpr int total = static_cast<int>(sizeof...(Params));
    constexpr int required = requiredCount<Params...>();
    const int top = lua_gettop(L);
    if (top < required + selfCount) {
        luaArgumentCountError(L, required + selfCount);
    }
    const int available = top - selfCount;
    return available < total ? available : total;
}

template <typename Body, typename... Args>
int runBody(Body& body, Args&... args) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Args&...>>) {
        body(args...);
        return 0;
    } else {
        return static_cast<int>(body(args...));
    }
}

} // namespace binding_detail

// A method of a class of script objects: Self is self's reference class,
// Engine the class its engine object has, Params the other parameters in
// order. body(Engine* self, Params&...) runs only when self resolves.
template <typename Self, typename Engine, typename... Params, typename Body>
int luaMethod(lua_State* L, Body&& body) {
    const int given = binding_detail::givenCount<Params...>(L, 1);
    std::tuple<Params...> args;
    binding_detail::popAll(L, args, given, std::index_sequence_for<Params...>());
    Self self;
    LuaArgument<Self>::pop(L, self);
    Engine* object = resolveAs<Engine>(self);
    if (object == nullptr) {
        return 0;
    }
    return std::apply([&](auto&... a) { return binding_detail::runBody(body, object, a...); }, args);
}

// The same for a class that names a result for a self that resolves to
// nothing: stale(Params&...) pushes it and returns the count pushed.
template <typename Self, typename Engine, typename... Params, typename Body, typename Stale>
int luaMethod(lua_State* L, Body&& body, Stale&& stale) {
    const int given = binding_detail::givenCount<Params...>(L, 1);
    std::tuple<Params...> args;
    binding_detail::popAll(L, args, given, std::index_sequence_for<Params...>());
    Self self;
    LuaArgument<Self>::pop(L, self);
    Engine* object = resolveAs<Engine>(self);
    if (object == nullptr) {
        return std::apply([&](auto&... a) { return binding_detail::runBody(stale, a...); }, args);
    }
    return std::apply([&](auto&... a) { return binding_detail::runBody(body, object, a...); }, args);
}

// A function without self: body(Params&...).
template <typename... Params, typename Body>
int luaFunction(lua_State* L, Body&& body) {
    const int given = binding_detail::givenCount<Params...>(L, 0);
    std::tuple<Params...> args;
    binding_detail::popAll(L, args, given, std::index_sequence_for<Params...>());
    return std::apply([&](auto&... a) { return binding_detail::runBody(body, a...); }, args);
}

} // namespace kelvo
