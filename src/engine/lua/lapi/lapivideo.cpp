#include "engine/lua/lapi/lapivideo.h"

#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lua_binding.h"
#include "engine/scene/sg_video_player.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiVideoCubePlayer, "LApiVideoCubePlayer", LApiObject::typeRecord())

namespace {

using Player = SGVideo360Player;

// The tiled cube-map player's kind. No node of that kind can be made, so the
// methods kept for it only ask.
constexpr u32 kTiledCubeKind = 2;

bool isTiledCube(const Player* p) { return p->getKind() == kTiledCubeKind; }

// The address opens through the node's confined open (the platform player is
// made on first use).
int setVideo(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, String, String>(
        L, [](Player* p, const String& uri, const String& mime) { p->open(Uri(uri.text()), mime.text()); });
}

int close(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [](Player* p) { p->close(); });
}

int setCamera(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, LApiCamera>(L, [](Player* p, const LApiCamera&) {
        (void)isTiledCube(p);
    });
}

int setMaterial(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, LApiMaterial>(L, [](Player* p, const LApiMaterial&) {
        (void)isTiledCube(p);
    });
}

int setLooping(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, bool>(L, [](Player* p, bool looping) { p->setLooping(looping); });
}

// The tiled player's settings: read, asked, and nothing more.
int tiledFlag(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, bool>(L, [](Player* p, bool) { (void)isTiledCube(p); });
}

int tiledLevel(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, i32>(L, [](Player* p, i32) { (void)isTiledCube(p); });
}

// A key missing from the table keeps that channel of the current tint. The
// table is checked before self is resolved, then read over the tint.
int setColor(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    lua_pushvalue(L, -1);
    Vector4 probe{0.0f, 0.0f, 0.0f, 0.0f};
    luaPopVector4(L, &probe);
    lua_insert(L, -2);
    const LApiVideoCubePlayer self = LApiVideoCubePlayer::popFromLua(L);
    Player* player = resolveAs<Player>(self);
    if (player == nullptr) {
        lua_pop(L, 1);
        return 0;
    }
    const f32* c = player->getColor();
    Vector4 tint{c[0], c[1], c[2], c[3]};
    luaPopVector4(L, &tint);
    player->setColor(tint.x, tint.y, tint.z, tint.w);
    return 0;
}

int isPlaying(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [L](Player* p) {
        lua_pushboolean(L, p->isPlaying() ? 1 : 0);
        return 1;
    });
}

int isPaused(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [L](Player* p) {
        lua_pushboolean(L, p->isPaused() ? 1 : 0);
        return 1;
    });
}

int getFrame(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [L](Player* p) {
        lua_pushnumber(L, p->getFrame());
        return 1;
    });
}

// Only the tiled player has a level or a debug mode to answer.
int tiledGetter(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [](Player* p) {
        (void)isTiledCube(p);
        return 0;
    });
}

int getColor(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [L](Player* p) {
        const f32* c = p->getColor();
        luaPushVector4(L, Vector4{c[0], c[1], c[2], c[3]});
        return 1;
    });
}

int prefetch(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player, i32>(L, [](Player*, i32) {});
}

int play(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [](Player* p) { p->play(); });
}

int pause(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [](Player* p) { p->pause(); });
}

int stop(lua_State* L) {
    return luaMethod<LApiVideoCubePlayer, Player>(L, [](Player* p) { p->stop(); });
}

// Only the handle goes: the node plays on in its scene until the scene goes.
int destroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiVideoCubePlayer self = LApiVideoCubePlayer::popFromLua(L);
    if (resolveAs<Player>(self) != nullptr) {
        releaseHandle(self.handle());
    }
    return 0;
}

} // namespace

const luaL_Reg kVideoCubePlayerMethods[] = {
    {"setVideo", setVideo},
    {"close", close},
    {"setCamera", setCamera},
    {"setMaterial", setMaterial},
    {"setLooping", setLooping},
    {"setDebugTimeline", tiledFlag},
    {"setAdaptiveQuality", tiledFlag},
    {"setQualityLevel", tiledLevel},
    {"setDebugMode", tiledLevel},
    {"setColor", setColor},
    {"isPlaying", isPlaying},
    {"isPaused", isPaused},
    {"getFrame", getFrame},
    {"getQualityLevel", tiledGetter},
    {"getDebugMode", tiledGetter},
    {"getColor", getColor},
    {"prefetch", prefetch},
    {"play", play},
    {"pause", pause},
    {"stop", stop},
    {"destroy", destroy},
    {nullptr, nullptr},
};

} // namespace kelvo
