#include "engine/lua/lapi/lapilight.h"

#include "engine/core/array.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/texture_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_depth.h"
#include "engine/scene/sg_fog.h"
#include "engine/scene/sg_light.h"
#include "engine/scene/sg_projector.h"

#include <cstdio>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiFileSystem, "LApiFileSystem", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiLight, "LApiLight", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiProjector, "LApiProjector", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiDepth, "LApiDepth", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiAtmospherics, "LApiAtmospherics", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiFog, "LApiFog", LApiTransform::typeRecord())

namespace {

constexpr f32 kMinProjectorNear = 0.001f;

// A colour table {x, y, z} whose missing keys keep the current component:
// which keys were given is only known once the owner resolves.
struct PartialColor {
    f32 value[3] = {0.0f, 0.0f, 0.0f};
    bool given[3] = {false, false, false};

    void applyTo(f32 out[3]) const {
        for (u32 i = 0; i < 3; ++i) {
            if (given[i]) {
                out[i] = value[i];
            }
        }
    }
};

// Pops the table on the top; anything but a table is an argument error.
void popPartialColor(lua_State* L, PartialColor* out) {
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    static const char* const kKeys[3] = {"x", "y", "z"};
    for (u32 i = 0; i < 3; ++i) {
        out->given[i] = luaGetFloatField(L, kKeys[i], &out->value[i]);
    }
    lua_pop(L, 1);
}

// ------------------------------------------------------------------ Light

// Light.setType(self, type)
int lightSetType(lua_State* L) {
    return luaMethod<LApiLight, SGLight, u32>(L, [](SGLight* light, u32 type) { light->setType(type); });
}

// Light.setWrap(self, wrap)
int lightSetWrap(lua_State* L) {
    return luaMethod<LApiLight, SGLight, f32>(L, [](SGLight* light, f32 wrap) { light->setWrap(wrap); });
}

// Light.setRange(self, first, second)
int lightSetRange(lua_State* L) {
    return luaMethod<LApiLight, SGLight, f32, f32>(
        L, [](SGLight* light, f32 first, f32 second) { light->setRange(first, second); });
}

// Light.setSpotAngle(self, first, second)
int lightSetSpotAngle(lua_State* L) {
    return luaMethod<LApiLight, SGLight, f32, f32>(
        L, [](SGLight* light, f32 first, f32 second) { light->setSpotAngle(first, second); });
}

// Light.setColor(self, color)
int lightSetColor(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    PartialColor color;
    popPartialColor(L, &color);
    const LApiLight self = LApiLight::popFromLua(L);
    SGLight* light = resolveAs<SGLight>(self);
    if (light != nullptr) {
        color.applyTo(light->description().color);
    }
    return 0;
}

// Light.setPriority(self, priority)
int lightSetPriority(lua_State* L) {
    return luaMethod<LApiLight, SGLight, u32>(
        L, [](SGLight* light, u32 priority) { light->setPriority(priority); });
}

// Light.inspect(self): {type, diffuse, range, wrap, spotAngle}
int lightInspect(lua_State* L) {
    return luaMethod<LApiLight, SGLight>(L, [L](SGLight* light) {
        const LightDescription& d = light->description();
        lua_createtable(L, 0, 5);
        lua_pushnumber(L, static_cast<lua_Number>(d.type));
        lua_setfield(L, -2, "type");
        luaPushVector3(L, Vector3{d.color[0], d.color[1], d.color[2]});
        lua_setfield(L, -2, "diffuse");
        luaPushVector2(L, Vector2{d.range[0], d.range[1]});
        lua_setfield(L, -2, "range");
        lua_pushnumber(L, d.wrap);
        lua_setfield(L, -2, "wrap");
        luaPushVector2(L, Vector2{d.spotAngle[0], d.spotAngle[1]});
        lua_setfield(L, -2, "spotAngle");
        return 1;
    });
}

// Light.getId(self)
int lightGetId(lua_State* L) {
    return luaMethod<LApiLight, SGLight>(L, [L](SGLight* light) {
        lua_pushnumber(L, static_cast<lua_Number>(light->getId()));
        return 1;
    });
}

// -------------------------------------------------------------------- Fog

// Fog.setFogType(self, type)
int fogSetType(lua_State* L) {
    return luaMethod<LApiFog, SGFog, u32>(L, [](SGFog* fog, u32 type) { fog->setFogType(type); });
}

// Fog.setFogColor(self, color): missing fields are 0.
int fogSetColor(lua_State* L) {
    return luaMethod<LApiFog, SGFog, Vector3>(
        L, [](SGFog* fog, const Vector3& c) { fog->setFogColor(c.x, c.y, c.z); });
}

// Fog.setFogStart(self, start)
int fogSetStart(lua_State* L) {
    return luaMethod<LApiFog, SGFog, f32>(L, [](SGFog* fog, f32 start) { fog->setFogStart(start); });
}

// Fog.setFogEnd(self, end)
int fogSetEnd(lua_State* L) {
    return luaMethod<LApiFog, SGFog, f32>(L, [](SGFog* fog, f32 end) { fog->setFogEnd(end); });
}

// Fog.setFogParams(self, type, color, start, end)
int fogSetParams(lua_State* L) {
    return luaMethod<LApiFog, SGFog, u32, Vector3, f32, f32>(
        L, [](SGFog* fog, u32 type, const Vector3& c, f32 start, f32 end) {
            fog->setFogType(type);
            fog->setFogColor(c.x, c.y, c.z);
            fog->setFogStart(start);
            fog->setFogEnd(end);
        });
}

// Fog.destroy(self): only a fog of an atmospherics node; the scene removes
// it after its next update.
int fogDestroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiFog self = LApiFog::popFromLua(L);
    SGFog* fog = resolveAs<SGFog>(self);
    if (fog == nullptr || fog->atmospherics() == nullptr) {
        return 0;
    }
    fog->atmospherics()->removeFog(fog);
    fog->setDestroyPending(true);
    releaseHandle(self.handle());
    return 0;
}

// ----------------------------------------------------------- Atmospherics

// Names of fogs created without one: "unnamed%d", counted for the run.
u32 s_fogNames = 0;

// Atmospherics.createFog(self, name): the fog goes under the scene's root
// (not under the atmospherics node), listed by the atmospherics node.
int atmosphericsCreateFog(lua_State* L) {
    return luaMethod<LApiAtmospherics, SGAtmospherics, String>(
        L, [L](SGAtmospherics* atmospherics, String& name) {
            // The scene owns its nodes: a fog made for no scene would have no owner.
            Scene* scene = atmospherics->scene();
            if (scene == nullptr) {
                return 0;
            }
            if (name.isEmpty()) {
                char text[24];
                std::snprintf(text, sizeof(text), "unnamed%u", s_fogNames++);
                name.assign(text);
            }
            SGFog* fog = new SGFog();
            fog->setName(name.text());
            scene->attachNode(fog, false);
            if (scene->getRoot() != nullptr) {
                scene->getRoot()->addChild(fog);
            }
            atmospherics->addFog(fog);
            // The atmospherics node is self, so its handle is the parent.
            const LApiAtmospherics parent(findHandle(atmospherics));
            const HandleNode node = getHandle(fog, LApiFog::typeRecord(), parent);
            pushScriptObject(L, node.handle, LApiFog::typeRecord()->name());
            return 1;
        });
}

// Atmospherics.destroy(self): its fogs' handles go with its own; the fog
// nodes stay in the scene.
int atmosphericsDestroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiAtmospherics self = LApiAtmospherics::popFromLua(L);
    SGAtmospherics* atmospherics = resolveAs<SGAtmospherics>(self);
    if (atmospherics == nullptr) {
        return 0;
    }
    atmospherics->setDestroyPending(true);
    releaseHandle(self.handle());
    return 0;
}

// -------------------------------------------------------------- Projector

// Projector.setProjectionPerspective(self, angle, near, far): angle is the
// full angle, both ways.
int projectorSetPerspective(lua_State* L) {
    return luaMethod<LApiProjector, SGProjector, f32, f32, f32>(
        L, [](SGProjector* projector, f32 angle, f32 nearD, f32 farD) {
            const f32 half = angle * 0.5f;
            const f32 nearClamped = nearD < kMinProjectorNear ? kMinProjectorNear : nearD;
            projector->setProjectionPerspective(half, half, half, half, nearClamped, farD);
        });
}

// Projector.setOrthographicPerspective(self, left, right, bottom, top, near, far)
int projectorSetOrthographic(lua_State* L) {
    return luaMethod<LApiProjector, SGProjector, f32, f32, f32, f32, f32, f32>(
        L, [](SGProjector* projector, f32 left, f32 right, f32 bottom, f32 top, f32 nearD, f32 farD) {
            const f32 nearClamped = nearD < kMinProjectorNear ? kMinProjectorNear : nearD;
            projector->setOrthographicPerspective(left, right, bottom, top, nearClamped, farD);
        });
}

// Projector.setShadowMapping(...): reads nothing.
int projectorSetShadowMapping(lua_State*) { return 0; }

// Projector.setColor(self, color)
int projectorSetColor(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    PartialColor color;
    popPartialColor(L, &color);
    const LApiProjector self = LApiProjector::popFromLua(L);
    SGProjector* projector = resolveAs<SGProjector>(self);
    if (projector != nullptr) {
        color.applyTo(projector->fields().color);
    }
    return 0;
}

// Projector.setCookie(self, uri): the previous cookie stays (handle and
// texture) until the new address has given a texture, so a bad address
// never leaves the projector drawing a texture nobody holds.
int projectorSetCookie(lua_State* L) {
    return luaMethod<LApiProjector, SGProjector, String>(L, [](SGProjector* projector, String& text) {
        ResourceManager* manager = getResourceManager();
        if (manager == nullptr) {
            return;
        }
        const Uri uri(text.text());
        ResourceHandle handle = manager->getResource(uri, BorderPaddedTextureResource::typeRecord()->hash());
        BorderPaddedTextureResource* texture = BorderPaddedTextureResource::fromHandle(handle, true);
        if (texture == nullptr || texture->texture() == nullptr) {
            KELVO_LOG_WRN("projector %s: no cookie texture at \"%s\"; the previous cookie stays\n",
                          projector->getName(), text.text());
            return;
        }
        projector->setCookieHandle(handle);
    });
}

// ------------------------------------------------------------------ Depth

// Depth.setDepth(self, uri): loaded at once.
int depthSetDepth(lua_State* L) {
    return luaMethod<LApiDepth, SGDepth, String>(L, [](SGDepth* depth, String& text) {
        const Uri uri(text.text());
        depth->setDepth(uri);
    });
}

// ------------------------------------------------------------- FileSystem

// Script paths stay inside the story's file system: absolute paths and ".."
// components are refused.
bool confinedScriptPath(const char* what, const String& path) {
    if (isConfinedPath(path.text())) {
        return true;
    }
    KELVO_LOG_WRN("FileSystem.%s: refused the path \"%s\" (outside the story's file system)\n", what,
                  path.text());
    return false;
}

// FileSystem.mkdir(path): true, or nothing on failure.
int fileSystemMkdir(lua_State* L) {
    return luaFunction<String>(L, [L](String& path) {
        FileSystem* fs = FileSystemRegistry::getDefault();
        if (fs == nullptr || !confinedScriptPath("mkdir", path) || !fs->makeDirs(path.text())) {
            return 0;
        }
        lua_pushboolean(L, 1);
        return 1;
    });
}

// FileSystem.getFilesInDirectory(directory, extension, recursive): an array
// of the names the file system lists.
int fileSystemGetFiles(lua_State* L) {
    return luaFunction<String, String, bool>(L, [L](String& dir, String& extension, bool recursive) {
        lua_newtable(L);
        FileSystem* fs = FileSystemRegistry::getDefault();
        if (fs == nullptr || !confinedScriptPath("getFilesInDirectory", dir)) {
            return 1;
        }
        Array<String> names;
        fs->listFiles(&names, dir.text(), extension.text(), recursive);
        for (u32 i = 0; i < names.count(); ++i) {
            luaPushString(L, names[i]);
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
        return 1;
    });
}

} // namespace

const luaL_Reg kFileSystemMethods[] = {
    {"mkdir", fileSystemMkdir},
    {"getFilesInDirectory", fileSystemGetFiles},
    {nullptr, nullptr},
};

const luaL_Reg kLightMethods[] = {
    {"setType", lightSetType},
    {"setWrap", lightSetWrap},
    {"setRange", lightSetRange},
    {"setSpotAngle", lightSetSpotAngle},
    {"setColor", lightSetColor},
    {"setPriority", lightSetPriority},
    {"inspect", lightInspect},
    {"getId", lightGetId},
    {nullptr, nullptr},
};

const luaL_Reg kProjectorMethods[] = {
    {"setProjectionPerspective", projectorSetPerspective},
    {"setOrthographicPerspective", projectorSetOrthographic},
    {"setShadowMapping", projectorSetShadowMapping},
    {"setColor", projectorSetColor},
    {"setCookie", projectorSetCookie},
    {nullptr, nullptr},
};

const luaL_Reg kDepthMethods[] = {
    {"setDepth", depthSetDepth},
    {nullptr, nullptr},
};

const luaL_Reg kAtmosphericsMethods[] = {
    {"createFog", atmosphericsCreateFog},
    {"destroy", atmosphericsDestroy},
    {nullptr, nullptr},
};

const luaL_Reg kFogMethods[] = {
    {"setFogType", fogSetType},
    {"setFogColor", fogSetColor},
    {"setFogStart", fogSetStart},
    {"setFogEnd", fogSetEnd},
    {"setFogParams", fogSetParams},
    {"destroy", fogDestroy},
    {nullptr, nullptr},
};

} // namespace kelvo
