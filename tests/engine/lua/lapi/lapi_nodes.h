#pragma once
// Shared by the camera, light and file-system binding suites: fixture
// scripts read from scripts/ beside this file, scene nodes made from C++ and
// handed to the story as script objects (their handles children of the
// scene's, as the scene's creators make them), and values read back from
// script expressions.

#include "engine/core/math.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_class.h"
#include "engine/lua/lua_values.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_node.h"
#include "support/binding_story.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::test {

// The text of tests/engine/lua/lapi/scripts/<name>.
inline std::string lapiScript(const char* name) {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.find_last_of('/'));
    std::ifstream in(dir + "/scripts/" + name);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << "no fixture script " << name;
    return text.str();
}

// The Scene behind the script global name, and its reference.
inline Scene* globalScene(lua_State* L, const char* name, LApiScene* reference = nullptr) {
    lua_getglobal(L, name);
    const LApiScene scene = LApiScene::popFromLua(L);
    if (reference != nullptr) {
        *reference = scene;
    }
    return resolveAs<Scene>(scene);
}

// A node of type T named name under parent (the scene's root when null),
// attached to the scene of the script global "scene" and handed to the
// script as global as record's class.
template <typename T>
T* handNode(lua_State* L, const char* name, const TypeRecord* record, const char* global,
            SGGroup* parent = nullptr) {
    LApiScene sceneRef;
    Scene* scene = globalScene(L, "scene", &sceneRef);
    if (scene == nullptr) {
        ADD_FAILURE() << "no scene";
        return nullptr;
    }
    T* node = new T();
    node->setName(name);
    scene->attachNode(node, false);
    (parent != nullptr ? parent : scene->getRoot())->addChild(node);
    setGlobalObject(L, global, node, record, sceneRef);
    return node;
}

// The value of a script expression read as a Matrix4 (identity for keys it
// lacks), a Vector3 or a Quaternion; ok false when the chunk raised.
inline Matrix4 evalMatrix(lua_State* L, const std::string& expression, bool* ok = nullptr) {
    Matrix4 m;
    const bool good = luaL_dostring(L, ("return " + expression).c_str()) == 0 && lua_istable(L, -1);
    if (good) {
        luaPopMatrix4(L, &m);
    } else {
        ADD_FAILURE() << expression << ": " << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "not a table");
        lua_pop(L, 1);
    }
    if (ok != nullptr) {
        *ok = good;
    }
    return m;
}

inline Vector3 evalVector3(lua_State* L, const std::string& expression) {
    Vector3 v;
    if (luaL_dostring(L, ("return " + expression).c_str()) == 0 && lua_istable(L, -1)) {
        luaPopVector3(L, &v);
    } else {
        ADD_FAILURE() << expression << ": " << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "not a table");
        lua_pop(L, 1);
    }
    return v;
}

inline Quaternion evalQuaternion(lua_State* L, const std::string& expression) {
    Quaternion q;
    if (luaL_dostring(L, ("return " + expression).c_str()) == 0 && lua_istable(L, -1)) {
        luaPopQuaternion(L, &q);
    } else {
        ADD_FAILURE() << expression << ": " << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "not a table");
        lua_pop(L, 1);
    }
    return q;
}

// Sets the script global name to the matrix as a Matrix4 table.
inline void setGlobalMatrix(lua_State* L, const char* name, const Matrix4& m) {
    luaPushMatrix4(L, m);
    lua_setglobal(L, name);
}

inline void expectMatrixNear(const Matrix4& a, const Matrix4& b, f32 tolerance) {
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
    }
}

} // namespace kelvo::test
