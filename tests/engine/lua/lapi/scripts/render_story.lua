-- A story with one graph: a scene node drawing "mainview" (64 x 64, cleared
-- to (0.2, 0.4, 0.6)) through the camera "eye", copied to the screen by an
-- image node. Tests add to it chunk by chunk.
-- The fuzz target's seed: its own graph "fuzz", an instance, materials.
--@ RenderManager getRenderGraphByIndex num:0
--@ RenderManager getRenderGraphByName str:fuzz
--@ RenderGraph findNodeByName obj:0 str:scene
--@ RGSceneNode getRenderView obj:2
--@ RenderGraph findNodeByName obj:0 str:copy
--@ Scene create
--@ RenderManager createRenderGraphInstance obj:5 str:fuzz str:
--@ RenderGraphInstance addAnimation obj:6 str:a str:story:anims/clip num:0 num:-1 true false
--@ Scene createActor obj:5 str:hero str:story:models/bones
--@ Actor createMaterialInstance obj:7 str:m0
--@ Material setParameterColor obj:8 num:0 num:0 value:Color
--@ Material getParameterColor obj:8 num:0 num:0
--@ Material setParameterVec4 obj:8 num:0 num:-1 value:Vector4
--@ Material setParameterTexture obj:8 num:0 num:0 str:story:a.kfb
--@ Material setParameterTexture obj:8 num:0 num:0 nil
--@ Material setRenderGroup obj:8 num:0 num:65535
--@ Material getIndexOfParameter obj:8 num:0 str:m0
--@ Material reset obj:8
--@ RenderManager captureThumbnail str:shot num:0.25
--@ RenderManager saveScreenshot
--@ RenderManager setDisplayType num:1
--@ RenderManager getDisplayType
--@ RenderManager setDisplayType num:0
--@ RenderManager destroyRenderGraph obj:0
--@ RenderGraph findNodeByName obj:0 str:scene
--@ RGSceneNode getRenderView obj:2
--@ RenderGraphInstance addAnimation obj:6 str:b str:story:anims/clip num:0 num:-1 true false
--@ Scene update obj:5
--@ Profiler enableResourceTiming true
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
