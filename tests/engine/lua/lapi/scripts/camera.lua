-- The camera bindings' fixture: one scene, the camera "cam", and the calls
-- the tests make, one function each.
-- The fuzz seed of these calls (fuzz/lua_bindings):
--@ Scene create
--@ Scene createCamera obj:0 str:cam
--@ Camera setPerspective obj:1 num:60 num:0.1 num:100
--@ Camera setOrthographic obj:1 num:-2 num:3 num:-1 num:2 num:0.5 num:1000
--@ Camera getProjectionMatrix obj:1
--@ Camera setProjectionMatrix obj:1 value:Matrix4
--@ Camera setProjectionMatrix obj:1 num:3
--@ Camera setLookAt obj:1 value:Vector3 value:Vector3:3 value:Vector3:1
--@ Camera setLookAt obj:1 value:Vector3 value:Vector3 value:Vector3
--@ Camera setLookAt obj:1 value:Vector3:10 value:Vector3 value:Vector3
--@ Camera getViewMatrix obj:1
--@ Camera getFrustum obj:1
--@ Camera reshape obj:1 num:1000 num:0
--@ Camera reshape obj:1 num:nan num:-1
--@ Camera getViewMatrix obj:0
scene = Scene.create()
cam = scene:createCamera("cam")

function perspective() Camera.setPerspective(cam, 60, 0.1, 100) end
function orthographic() Camera.setOrthographic(cam, -2, 3, -1, 4, 0.5, 50) end
function explicit(m) Camera.setProjectionMatrix(cam, m) end
function lookAt()
    Camera.setLookAt(cam, Vector3.new(1, 2, 3), Vector3.new(4, 2, -1), Vector3.new(0, 1, 0))
end
function frustumKeys()
    local f = Camera.getFrustum(cam)
    return f.points[1] == nil, f.points[9] ~= nil, f.planes[1] == nil, f.planes[7] ~= nil, f.planes[8] == nil,
        #f.points == 9 or f.points[2] ~= nil
end
-- The local transform as text, to compare before and after.
function localText()
    local l = cam:getLocal()
    return string.format("%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g", l.position.x, l.position.y,
        l.position.z, l.rotation.x, l.rotation.y, l.rotation.z, l.rotation.w, l.scale.x, l.scale.y, l.scale.z)
end
function degenerate()
    Camera.setLookAt(cam, Vector3.new(1, 1, 1), Vector3.new(1, 1, 1), Vector3.new(0, 1, 0))
    Camera.setLookAt(cam, Vector3.new(0, 0, 0), Vector3.new(0, 5, 0), Vector3.new(0, 2, 0))
    Camera.setLookAt(cam, Vector3.new(0, 0, 0 / 0), Vector3.new(0, 0, -1), Vector3.new(0, 1, 0))
    Camera.setLookAt(cam, Vector3.new(0, 0, 0), Vector3.new(1 / 0, 0, -1), Vector3.new(0, 1, 0))
end
function reshapes()
    Camera.reshape(cam, 1280, 0)
    local first = Camera.getProjectionMatrix(cam)
    Camera.reshape(cam, 1, 2000)
    return first
end
-- pcall's message, or "ok".
function try(f, ...)
    local ok, err = pcall(f, ...)
    return ok and "ok" or err
end
