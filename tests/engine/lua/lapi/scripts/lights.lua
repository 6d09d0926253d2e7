-- The light, fog, atmospherics, projector and depth fixture: one node of
-- each under one scene, and the calls the tests make.
-- The fuzz seed of these calls (fuzz/lua_bindings):
--@ Scene create
--@ Scene createLight obj:0 str:lamp
--@ Scene createAtmospheric obj:0 str:air
--@ Scene createProjector obj:0 str:beam
--@ Scene createDepth obj:0 str:deep
--@ Light setRange obj:1 num:2 num:1e30
--@ Light setColor obj:1 value:Vector3:3
--@ Light setType obj:1 num:4294967301
--@ Light inspect obj:1
--@ Light getId obj:1
--@ Atmospherics createFog obj:2 str:
--@ Fog setFogParams obj:5 num:1 value:Vector3 num:0 num:1
--@ Fog setFogColor obj:5 num:nan
--@ Fog destroy obj:5
--@ Fog destroy obj:5
--@ Atmospherics createFog obj:2 str:mist
--@ Projector setProjectionPerspective obj:3 num:1 num:0 num:100
--@ Projector setCookie obj:3 str:story:missing
--@ Projector setCookie obj:3 str:../../etc/passwd
--@ Depth setDepth obj:4 str:story:missing
--@ Scene update obj:0
--@ Atmospherics destroy obj:2
--@ Fog setFogEnd obj:6 num:3
--@ Light setColor obj:3 value:Vector3
scene = Scene.create()
cam = scene:createCamera("cam")
lamp = scene:createLight("lamp")
other = scene:createLight("other")
air = scene:createAtmospheric("air")
beam = scene:createProjector("beam")
deep = scene:createDepth("deep")
model = scene:createActor("model", "story:models/tri")

function inspectLight(l)
    local t = Light.inspect(l)
    return t.type, t.diffuse.x, t.diffuse.y, t.diffuse.z, t.range.x, t.range.y, t.wrap, t.spotAngle.x,
        t.spotAngle.y, getmetatable(t.diffuse) == Vector3, getmetatable(t.range) == Vector2
end
function setLight()
    Light.setType(lamp, 2)
    Light.setWrap(lamp, 0.5)
    Light.setRange(lamp, 2, 40)
    Light.setSpotAngle(lamp, 0.25, 0.5)
    Light.setColor(lamp, {x = 0.2, y = 0.3, z = 0.4})
    Light.setColor(lamp, {x = 1})
    Light.setPriority(lamp, 3)
end
function fogs()
    local a = Atmospherics.createFog(air, "")
    local named = Atmospherics.createFog(air, "mist")
    local b = Atmospherics.createFog(air, "")
    return a, named, b
end
function fogColor(f)
    Fog.setFogColor(f, {x = 1})
end
function fogParams(f)
    Fog.setFogParams(f, 1, {y = 0.5}, 2, 20)
end
function projector()
    Projector.setProjectionPerspective(beam, 1.0, 0, 100)
    Projector.setColor(beam, {x = 0.5, y = 0.25, z = 0.125})
    Projector.setColor(beam, {z = 1})
    Projector.setShadowMapping()
end
function orthoProjector()
    Projector.setOrthographicPerspective(beam, -1, 1, -2, 2, -5, 10)
end
function try(f, ...)
    local ok, err = pcall(f, ...)
    return ok and "ok" or err
end
