-- The pixel tests' fixture: a 64 x 64 view cleared to blue, drawn from the
-- camera "cam" through a render graph each frame, the triangle model, an
-- atmospherics node and a projector.
def = { renderviews = { mainview = {
    clearcolor = { r = 0, g = 0, b = 1, a = 1 },
    width = 64, height = 64,
    surfaces = { { attachment = 0, type = 1, format = 34 } } } } }
Application = {}
function Application.onInitialize()
    scene = Scene.create()
    cam = scene:createCamera("cam")
    air = scene:createAtmospheric("air")
    beam = scene:createProjector("beam")
    model = scene:createActor("model", "story:models/tri")
    graph = RenderManager.createRenderGraph(scene, { name = "main", rendergraph = {
        { type = 0, name = "scene", camera = "cam", inputBindings = { { type = 5, arg0 = "mainview" } } } } })
    return true
end
function Application.onReshape(w, h) RenderManager.resize(w, h) end
function Application.onUpdate() scene:update() end
function Application.onRender() RenderManager.draw() end

function place()
    Camera.setPerspective(cam, 60, 0.1, 100)
    Camera.setLookAt(cam, Vector3.new(0.5, 0.3, 2), Vector3.new(2.3, 1.3, -6), Vector3.new(0, 1, 0))
    model:setPosition(Vector3.new(2, 1, -6))
end
function degenerate()
    Camera.setLookAt(cam, Vector3.new(1, 1, 1), Vector3.new(1, 1, 1), Vector3.new(0, 1, 0))
    Camera.setLookAt(cam, Vector3.new(0, 0, 0 / 0), Vector3.new(0, 0, -1), Vector3.new(0, 1, 0))
end
function fog()
    f = Atmospherics.createFog(air, "thick")
    Fog.setFogParams(f, 0, {x = 1}, 0, 1)
end
function cookie(uri)
    Projector.setCookie(beam, uri)
    Projector.setProjectionPerspective(beam, 1.0, 0.1, 100)
end
