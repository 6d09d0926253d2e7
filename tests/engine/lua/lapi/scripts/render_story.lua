-- A story with one graph: a scene node drawing "mainview" (64 x 64, cleared
-- to (0.2, 0.4, 0.6)) through the camera "eye", copied to the screen by an
-- image node. Tests add to it chunk by chunk.
def = { renderviews = { mainview = {
    clearcolor = { r = 0.2, g = 0.4, b = 0.6, a = 1 },
    width = 64, height = 64,
    surfaces = { { attachment = 0 }, { attachment = 4, format = 49 } } } } }
Vector2, Vector3, Vector4, Quaternion, Color, Matrix4, SRT, Bounds = {}, {}, {}, {}, {}, {}, {}, {}
reshapes = {}
Application = {}
function Application.onInitialize()
  scene = Scene.create()
  camera = scene:createCamera("eye")
  graph = RenderManager.createRenderGraph(scene, { name = "main", rendergraph = {
    { type = 0, name = "scene", camera = "eye", inputBindings = { { type = 5, arg0 = "mainview" } } },
    { type = 1, name = "copy",
      material = { pfx = "common:shaders/posteffects/effects.pfb", materialName = "downsample" },
      inputBindings = { { type = 2 } } } } })
  return true
end
function Application.onReshape(w, h)
  reshapes[#reshapes + 1] = w .. "x" .. h
  RenderManager.resize(w, h)
end
function Application.onRender() RenderManager.draw() end
