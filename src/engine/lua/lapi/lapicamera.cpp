/*
 * Lets scripts drive a scene camera and the controllers that move it. Most bindings are thin:
 * luaMethod reads the arguments, resolves self to the engine object and runs a lambda, which uses
 * that object without a null test and so relies on being run only when self resolved.
 * setProjectionMatrix and setProjectiveOffset work on the Lua stack by hand, where the order of
 * the pops matters. Engine objects go back to scripts as handles pushed under a type record's
 * name. The one state kept here is s_serverOwner, set when a sensor server starts and read for the
 * connection count.
 */
#include "engine/lua/lapi/lapicamera.h"

#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/camera.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_camera_controller.h"
#include "engine/scene/sg_model_instance.h"

#include <cmath>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiCamera, "LApiCamera", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiCameraController, "LApiCameraController", LApiObject::typeRecord())

namespace {

// Pi divided by 180: 90 degrees become about 1.5708 radians. Scripts pass degrees, while the
// angles handed to the engine are radians.
constexpr f32 kDegreesToRadians = 0.017453292f;
// The 360 and cube displays draw with this fixed field of view.
constexpr f32 kPanoramaFieldOfView = 1.57f;
// Shorter eye-to-target or up-by-direction vectors give a degenerate view.
constexpr f32 kLookAtMinLength = 1e-6f;

// One NaN or infinite component fails the whole vector. A NaN compares false with everything, so a
// test such as length < kLookAtMinLength would let it through; setLookAt therefore asks here
// first.
bool isFinite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// ------------------------------------------------------------------ Camera

// Camera.setPerspective(self, fovDegrees, near, far)
int setPerspective(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera, f32, f32, f32>(L, [](SGCamera* node, f32 degrees, f32 nearD, f32 farD) {
        RenderManager* render = findRenderManager();
        const u32 display = render != nullptr ? render->getDisplayType() : 0;
        // Displays 2 and 3 ignore the script's angle and take about 90 degrees. Elsewhere, also
        // without a render manager, an angle between -90 and 90 degrees comes out of the tan and
        // atan pair as it went in, apart from rounding: 60 gives about 1.047 radians.
        const f32 angle = (display == 2 || display == 3)
                              ? kPanoramaFieldOfView
                              : static_cast<f32>(std::atan(std::tan(degrees * kDegreesToRadians)));
        Camera& camera = node->camera();
        const FieldOfView fov = FieldOfView::fromAngleAndAspect(angle, camera.aspect());
        camera.setPerspective(&fov, nearD, farD);
    });
}

// Camera.setOrthographic(self, left, right, bottom, top, near, far)
int setOrthographic(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera, f32, f32, f32, f32, f32, f32>(
        L, [](SGCamera* node, f32 left, f32 right, f32 bottom, f32 top, f32 nearD, f32 farD) {
            node->camera().setOrthographic(left, right, bottom, top, nearD, farD);
        });
}

// Camera.setProjectionMatrix(self, matrix): elements the table lacks keep the
// current projection's; a value that is not a table changes nothing.
int setProjectionMatrix(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // Self sits below the matrix: looked at first (without touching the
    // camera) so the reader can start from its current projection.
    lua_pushvalue(L, -2);
    const LApiCamera peeked = LApiCamera::popFromLua(L);
    SGCamera* node = resolveAs<SGCamera>(peeked);
    // Has to be asked before luaPopMatrix4 takes the value off the stack; afterwards nothing is
    // left to tell a table from another value.
    const bool isTable = lua_istable(L, -1);
    // These start values matter for partial tables: if the script gives a single element, m ends
    // as the current projection with that element replaced. A self that does not resolve starts
    // from a default matrix, which is dropped at the null test below.
    Matrix4 m = node != nullptr ? node->camera().projection() : Matrix4();
    luaPopMatrix4(L, &m);
    // Self is popped even if the first look found no camera, so both paths take the same values
    // off the stack. The node written to is the one resolved here, after the table was read.
    const LApiCamera self = LApiCamera::popFromLua(L);
    node = resolveAs<SGCamera>(self);
    if (node == nullptr || !isTable) {
        return 0;
    }
    node->camera().setProjectionMatrix(&m);
    return 0;
}

// Camera.getProjectionMatrix(self)
int getProjectionMatrix(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera>(L, [L](SGCamera* node) {
        luaPushMatrix4(L, node->camera().projection());
        return 1;
    });
}

// Camera.getViewMatrix(self)
int getViewMatrix(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera>(L, [L](SGCamera* node) {
        luaPushMatrix4(L, node->camera().view());
        return 1;
    });
}

// Camera.setLookAt(self, eye, target, up): moves the node so that its view is
// the look-at. A degenerate or non-finite request would give the node (and
// everything below it) NaN transforms, so it changes nothing.
int setLookAt(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera, Vector3, Vector3, Vector3>(
        L, [](SGCamera* node, const Vector3& eye, const Vector3& target, const Vector3& up) {
            // The node is first touched at setLocalSrt, so each early return in this function
            // leaves it exactly as it was.
            if (!isFinite(eye) || !isFinite(target) || !isFinite(up)) {
                return;
            }
            // forward is scaled to unit length in place and its former length is tested. Eye
            // (0,0,0) and target (0,0,5) give (0,0,1) and a length of 5; an eye equal to its
            // target gives 0 and stops here.
            Vector3 forward = vec3Sub(target, eye);
            if (vec3NormalizeLength(&forward) < kLookAtMinLength) {
                return;
            }
            // The cross product shrinks to zero as up turns parallel to forward. With forward
            // (0,0,1), up (0,1,0) gives length 1 and passes, while up (0,0,3) gives 0 and is
            // refused. up is not normalised, so a tiny up is refused too.
            const Vector3 side = vec3Cross(forward, up);
            if (std::sqrt(vec3LengthSquared(side)) < kLookAtMinLength) {
                return;
            }
            Matrix4 view;
            mat4LookAt(&view, eye, target, up);
            Matrix4 world;
            // The view maps world space into camera space, so its inverse is the placement of the
            // camera itself, which is what a node can be given.
            if (!mat4InverseOf(&world, view)) {
                return;
            }
            SRT srt;
            // The node takes scale, rotation and translation separately, so the matrix is split
            // first. updateView has to follow setLocalSrt, because the view is to match the new
            // placement and not the old one.
            srtFromMatrix4(&srt, world);
            node->setLocalSrt(srt);
            node->updateView();
        });
}

// Camera.getFrustum(self): points at 2 .. 9, planes at 2 .. 7.
int getFrustum(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera>(L, [L](SGCamera* node) {
        const Frustum& frustum = node->camera().frustum();
        // The engine packs a plane into four floats, while luaPushFrustum takes Plane records: (0,
        // 1, 0, 4) becomes the normal (0, 1, 0) with d = 4. The planes keep the engine's order, so
        // the indices scripts see depend on it.
        Plane planes[6];
        for (u32 i = 0; i < 6; ++i) {
            const Vector4& p = frustum.planes[i];
            planes[i].normal = Vector3{p.x, p.y, p.z};
            planes[i].d = p.w;
        }
        luaPushFrustum(L, planes, frustum.corners);
        return 1;
    });
}

// Camera.reshape(self, width, height)
int reshape(lua_State* L) {
    return luaMethod<LApiCamera, SGCamera, i32, i32>(L, [](SGCamera* node, i32 width, i32 height) {
        RenderRect viewport;
        viewport.width = width;
        viewport.height = height;
        node->camera().reshape(viewport);
    });
}

// ---------------------------------------------------------- TrackingCamera

// The controller whose sensor server the scripts started: the connection
// count is one for the whole engine. Kept as a handle so that a destroyed
// camera leaves nothing behind.
ScriptHandle s_serverOwner = 0;

// Resolves the stored handle anew on each call, so no raw pointer is held between script calls.
// The result may be null, and both callers test for that.
SGCameraController* serverOwner() {
    return resolveAs<SGCameraController>(LApiCameraController(s_serverOwner));
}

// TrackingCamera.create(camera): one more controller on the camera node.
int create(lua_State* L) {
    return luaFunction<LApiCamera>(L, [L](LApiCamera& camera) {
        SGCamera* node = resolveAs<SGCamera>(camera);
        // The camera reference is not tested before this, so node may be null. A null controller
        // ends the call without a result, which a script's assignment reads as nil.
        SGCameraController* controller = SGCameraController::create(node);
        if (controller == nullptr) {
            return 0;
        }
        // The new controller is entered together with the camera's reference, whereas getCamera
        // and getTrackedObject pass a null reference for the objects they return.
        const HandleNode handle = getHandle(controller, LApiCameraController::typeRecord(), camera);
        pushScriptObject(L, handle.handle, LApiCameraController::typeRecord()->name());
        return 1;
    });
}

// TrackingCamera.getCamera(self)
int getCamera(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController* c) {
        SGCamera* camera = c->getCamera();
        if (camera == nullptr) {
            return 0;
        }
        const HandleNode handle = getHandle(camera, LApiCamera::typeRecord(), LApiObject::nullReference());
        pushScriptObject(L, handle.handle, LApiCamera::typeRecord()->name());
        return 1;
    });
}

// TrackingCamera.getSensorRotation(self)
int getSensorRotation(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController* c) {
        luaPushQuaternion(L, c->getSensorRotation());
        return 1;
    });
}

// TrackingCamera.addTrackingObject(self, actor, transformName, weight):
// actors only; anything else resolves to nothing.
int addTrackingObject(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, LApiActor, String, f32>(
        L, [](SGCameraController* c, LApiActor& actor, String& transformName, f32 weight) {
            // luaMethod resolves self but hands the actor over as a reference, so it is resolved
            // here. A failure drops the call without a Lua error.
            SGModelInstance* node = resolveAs<SGModelInstance>(actor);
            if (node != nullptr) {
                c->addTrackingObject(node, transformName.text(), weight);
            }
        });
}

// TrackingCamera.removeTrackingObject(self, actor)
int removeTrackingObject(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, LApiActor>(
        L, [](SGCameraController* c, LApiActor& actor) {
            SGModelInstance* node = resolveAs<SGModelInstance>(actor);
            if (node != nullptr) {
                c->removeTrackingObject(node);
            }
        });
}

// TrackingCamera.getTrackedObject(self): the target's own script object.
int getTrackedObject(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController* c) {
        SGModelInstance* node = c->getTrackedObject();
        if (node == nullptr) {
            return 0;
        }
        const HandleNode handle = getHandle(node, LApiActor::typeRecord(), LApiObject::nullReference());
        pushScriptObject(L, handle.handle, LApiActor::typeRecord()->name());
        return 1;
    });
}

// TrackingCamera.startSensorClient(self)
int startSensorClient(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController* c) {
        lua_pushboolean(L, c->startSensorClient() ? 1 : 0);
        return 1;
    });
}

// TrackingCamera.stopSensorClient(self)
int stopSensorClient(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(
        L, [](SGCameraController* c) { c->stopSensorClient(); });
}

// TrackingCamera.startSensorServer(self)
int startSensorServer(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController* c) {
        c->startSensorServer();
        (void)L;
        // A former owner keeps its place while its server runs. If A owns a running server and B
        // starts one, the count stays with A; once A is gone or its server has stopped, the next
        // start makes the calling controller the owner. server() may be null, so it is tested
        // before isRunning.
        SGCameraController* owner = serverOwner();
        if (owner == nullptr || owner->sensorLink().server() == nullptr ||
            !owner->sensorLink().server()->isRunning()) {
            s_serverOwner = findHandle(c);
        }
    });
}

// TrackingCamera.getServerConnectionCount(): reads no argument.
int getServerConnectionCount(lua_State* L) {
    SGCameraController* owner = serverOwner();
    lua_pushnumber(L, owner != nullptr ? owner->getServerConnectionCount() : 0);
    return 1;
}

// TrackingCamera.sendSensorData(self, id, rotation): missing fields take the
// identity's values, and so does a rotation that is not a table.
int sendSensorData(lua_State* L) {
    // The components are passed as x, y, z, w, so the identity used for missing fields arrives as
    // 0, 0, 0, 1.
    return luaMethod<LApiCameraController, SGCameraController, u32, Quaternion>(
        L, [](SGCameraController* c, u32 id, const Quaternion& q) { c->sendSensorData(id, q.x, q.y, q.z, q.w); });
}

// TrackingCamera.enableInput(self, enabled)
int enableInput(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, bool>(
        L, [](SGCameraController* c, bool enabled) { c->enableInput(enabled); });
}

// TrackingCamera.setBoom(self, length)
int setBoom(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32>(
        L, [](SGCameraController* c, f32 length) { c->setBoom(length); });
}

// TrackingCamera.lookAtHeadingDegrees(self, degrees)
int lookAtHeadingDegrees(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32>(
        L, [](SGCameraController* c, f32 degrees) { c->lookAtHeadingDegrees(degrees * kDegreesToRadians); });
}

// TrackingCamera.setProjectiveOffset(self, point[, value, limit]): value
// and limit come together or not at all; three values are the two-value form.
int setProjectiveOffset(lua_State* L) {
    const int top = lua_gettop(L);
    if (top < 2) {
        luaArgumentCountError(L, 2);
    }
    const bool withValues = top >= 4;
    f32 limit = 0.0f;
    f32 value = 0.0f;
    if (withValues) {
        // Arguments come off the top of the stack, last one first: limit, value, point, then self.
        // Popping in the written order would exchange limit and value.
        limit = luaPopNumber(L);
        value = luaPopNumber(L);
    }
    Vector3 point;
    luaPopVector3(L, &point);
    const LApiCameraController self = LApiCameraController::popFromLua(L);
    SGCameraController* c = resolveAs<SGCameraController>(self);
    if (c == nullptr) {
        return 0;
    }
    // The short overload gets the point alone; the zeros that value and limit started with are not
    // passed on.
    if (withValues) {
        c->setProjectiveOffset(point, value, limit);
    } else {
        c->setProjectiveOffset(point);
    }
    return 0;
}

// TrackingCamera.setProjectiveRemappingStrength(self, strength)
int setProjectiveRemappingStrength(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32>(
        L, [](SGCameraController* c, f32 strength) { c->setProjectiveRemappingStrength(strength); });
}

// TrackingCamera.setPitchDownClamp(self, value): read and dropped.
int setPitchDownClamp(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32>(L, [](SGCameraController*, f32) {});
}

// TrackingCamera.enablePitchLimit(...): reads nothing.
int enablePitchLimit(lua_State*) { return 0; }

// TrackingCamera.setTargetCentering(self, strength)
int setTargetCentering(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32>(
        L, [](SGCameraController* c, f32 strength) { c->setTargetCentering(strength); });
}

// TrackingCamera.setIsTCLEnabled(self, enabled)
int setIsTCLEnabled(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, bool>(
        L, [](SGCameraController* c, bool enabled) { c->setIsTCLEnabled(enabled); });
}

// TrackingCamera.getTCLDebugStrength(self)
int getTCLDebugStrength(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController* c) {
        lua_pushnumber(L, c->getTCLDebugStrength());
        return 1;
    });
}

// TrackingCamera.setGlobalTrackingStrength(self, strength)
int setGlobalTrackingStrength(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32>(
        L, [](SGCameraController* c, f32 strength) { c->setGlobalTrackingStrength(strength); });
}

// TrackingCamera.setPrecisionFilterMinMax(self, min, max)
int setPrecisionFilterMinMax(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController, f32, f32>(
        L, [](SGCameraController* c, f32 minimum, f32 maximum) { c->setPrecisionFilterMinMax(minimum, maximum); });
}

// TrackingCamera.getCameraVersion(self)
int getCameraVersion(lua_State* L) {
    return luaMethod<LApiCameraController, SGCameraController>(L, [L](SGCameraController*) {
        lua_pushstring(L, "Cam V5");
        return 1;
    });
}

} // namespace

// The null pair marks the end for whoever walks the table, so new entries go before it. The
// header's extern declaration gives this const array external linkage.
const luaL_Reg kCameraMethods[] = {
    {"setPerspective", setPerspective},
    {"setOrthographic", setOrthographic},
    {"setProjectionMatrix", setProjectionMatrix},
    {"getProjectionMatrix", getProjectionMatrix},
    {"getViewMatrix", getViewMatrix},
    {"setLookAt", setLookAt},
    {"getFrustum", getFrustum},
    {"reshape", reshape},
    {nullptr, nullptr},
};

// create takes a camera, and getServerConnectionCount and enablePitchLimit read no argument; the
// other entries expect a controller as self.
const luaL_Reg kTrackingCameraMethods[] = {
    {"create", create},
    {"getCamera", getCamera},
    {"getSensorRotation", getSensorRotation},
    {"addTrackingObject", addTrackingObject},
    {"removeTrackingObject", removeTrackingObject},
    {"getTrackedObject", getTrackedObject},
    {"startSensorClient", startSensorClient},
    {"stopSensorClient", stopSensorClient},
    {"startSensorServer", startSensorServer},
    {"getServerConnectionCount", getServerConnectionCount},
    {"sendSensorData", sendSensorData},
    {"enableInput", enableInput},
    {"setBoom", setBoom},
    {"lookAtHeadingDegrees", lookAtHeadingDegrees},
    {"setProjectiveOffset", setProjectiveOffset},
    {"setProjectiveRemappingStrength", setProjectiveRemappingStrength},
    {"setPitchDownClamp", setPitchDownClamp},
    {"enablePitchLimit", enablePitchLimit},
    {"setTargetCentering", setTargetCentering},
    {"setIsTCLEnabled", setIsTCLEnabled},
    {"getTCLDebugStrength", getTCLDebugStrength},
    {"setGlobalTrackingStrength", setGlobalTrackingStrength},
    {"setPrecisionFilterMinMax", setPrecisionFilterMinMax},
    {"getCameraVersion", getCameraVersion},
    {nullptr, nullptr},
};

} // namespace kelvo
