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
#include "shader_packer.h"
#include "support/binding_story.h"
#include "support/shader_fixture.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The vertex stage of the fixture's model shader: the model's positions
// through u_worldViewProjMatrix (row vectors, as the engine uploads it),
// and the eye-space distance for the fragment stage.
inline const char* const kFixtureVertex = "attribute vec3 a_position;\n"
                                          "uniform mat4 u_worldViewProjMatrix;\n"
                                          "varying float v_depth;\n"
                                          "void main() {\n"
                                          "  gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix;\n"
                                          "  v_depth = gl_Position.w;\n"
                                          "}\n";

// Makes dir/common a directory of its own (each entry of the build's
// common tree linked in, shaders/ too) with shaders/flat.shd built from
// kFixtureVertex and fragment, so the models' "flat" material draws with
// it. For the story directory and its parent, where the player looks.
inline bool writeFixtureCommon(const std::string& storyDir, const std::string& fragment) {
    ShaderGL_ES2 program;
    std::string error;
    if (!tools::scanShader(kFixtureVertex, fragment, "common:shaders/flat.shd", 3, &program, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const std::string bytes = tools::shaderFileBytes(program);
    const std::string parent = storyDir.substr(0, storyDir.find_last_of('/'));
    const auto linkEntries = [](const std::string& from, const std::string& to, const char* skip) {
        DIR* d = opendir(from.c_str());
        if (d == nullptr) {
            return false;
        }
        bool ok = true;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == skip) {
                continue;
            }
            ok = symlink((from + "/" + name).c_str(), (to + "/" + name).c_str()) == 0 && ok;
        }
        closedir(d);
        return ok;
    };
    for (const std::string& root : {storyDir, parent}) {
        const std::string common = root + "/common";
        mkdir(root.c_str(), 0700);
        if (mkdir(common.c_str(), 0700) != 0 || mkdir((common + "/shaders").c_str(), 0700) != 0 ||
            !linkEntries(commonDir(), common, "shaders") ||
            !linkEntries(commonDir() + "/shaders", common + "/shaders", "")) {
            ADD_FAILURE() << "cannot make " << common;
            return false;
        }
        std::ofstream out(common + "/shaders/flat.shd", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            ADD_FAILURE() << "cannot write " << common << "/shaders/flat.shd";
            return false;
        }
    }
    return true;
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
