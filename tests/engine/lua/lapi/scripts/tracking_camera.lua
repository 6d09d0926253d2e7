-- The tracking camera's fixture: a camera with two controllers, an actor
-- to track and a light that is not one.
-- The fuzz seed of these calls (fuzz/lua_bindings):
--@ Scene create
--@ Scene createCamera obj:0 str:cam
--@ TrackingCamera create obj:1
--@ Scene createActor obj:0 str:target str:story:models/tri
--@ Scene createLight obj:0 str:lamp
--@ TrackingCamera addTrackingObject obj:2 obj:4 str:root num:1
--@ TrackingCamera addTrackingObject obj:2 obj:3 str:root num:1
--@ Scene update obj:0
--@ TrackingCamera getTrackedObject obj:2
--@ TrackingCamera setProjectiveOffset obj:2 value:Vector3 num:0.5 num:1e30
--@ TrackingCamera setProjectiveOffset obj:2 value:Vector3:10
--@ TrackingCamera setGlobalTrackingStrength obj:2 num:nan
--@ TrackingCamera lookAtHeadingDegrees obj:2 num:inf
--@ TrackingCamera setBoom obj:2 num:3
--@ Scene update obj:0
--@ TrackingCamera getSensorRotation obj:2
--@ TrackingCamera getCameraVersion obj:2
--@ TrackingCamera removeTrackingObject obj:2 obj:3
--@ Transform destroy obj:1
--@ TrackingCamera getTCLDebugStrength obj:2
scene = Scene.create()
cam = scene:createCamera("cam")
tc = TrackingCamera.create(cam)
second = TrackingCamera.create(cam)
actor = scene:createActor("target", "story:models/tri")
lamp = scene:createLight("lamp")

function defaults()
    return TrackingCamera.getTCLDebugStrength(tc), TrackingCamera.getCameraVersion(tc),
        TrackingCamera.getCamera(tc) == cam, TrackingCamera.getTrackedObject(tc) == nil
end
function offsets()
    TrackingCamera.setProjectiveOffset(tc, Vector3.new(0, 0, 0))
end
function offsetWithValues()
    TrackingCamera.setProjectiveOffset(tc, Vector3.new(0, 0.5, 1), 0.5, 0.9)
end
function strengths()
    TrackingCamera.setGlobalTrackingStrength(tc, 2)
    local high = true
    TrackingCamera.setGlobalTrackingStrength(second, -1)
    TrackingCamera.setTargetCentering(tc, 0.5)
    TrackingCamera.setTargetCentering(tc, 0)
    TrackingCamera.setPrecisionFilterMinMax(tc, 2, 9)
    TrackingCamera.setProjectiveRemappingStrength(tc, 0.25)
    TrackingCamera.lookAtHeadingDegrees(tc, 90)
    TrackingCamera.setBoom(tc, 3)
    TrackingCamera.enableInput(tc, false)
    TrackingCamera.setIsTCLEnabled(tc, true)
    TrackingCamera.setPitchDownClamp(tc, 12)
    TrackingCamera.enablePitchLimit()
    return high
end
function track()
    TrackingCamera.addTrackingObject(tc, lamp, "root", 1)
    TrackingCamera.addTrackingObject(tc, actor, "root", 1)
end
function untrack() TrackingCamera.removeTrackingObject(tc, actor) end
function try(f, ...)
    local ok, err = pcall(f, ...)
    return ok and "ok" or err
end
