-- An inverting post effect over the main view, with a parameter of each kind.
-- The fuzz target's seed (the same view from its own graph):
--@ RenderManager getMainRenderview
--@ RenderView addPostEffect obj:0 value:Vector4
--@ RenderView getAlphaRange obj:0
--@ RenderView setClipRect obj:0 num:1 num:2 num:3 num:4
--@ RenderView setRenderTarget obj:0 value:Vector2
--@ RenderView getRenderTarget obj:0
--@ RenderView getPostOutputTexture obj:0
--@ RenderView project obj:0 value:Vector3
--@ RenderView unproject obj:0 value:Vector2
--@ RenderView setMaterialOverrides obj:0 value:Vector2
--@ RenderView toggleDisplayMode obj:0
--@ RenderView setLensCorrection obj:0 value:Vector4
--@ PostEffect getTexture obj:1 num:0
--@ PostEffect setEnabled obj:1 false
--@ RenderView clearPostEffects obj:0
--@ PostEffect setEnabled obj:1 true
--@ RenderTarget destroy obj:2
--@ RenderView destroy obj:0
--@ RenderView setRenderTarget obj:0 value:Vector2
--@ RenderView addPostEffect obj:0 value:Vector4
view = RenderManager.getMainRenderview()
pe = view:addPostEffect({ name = "invert", shaderUri = "story:shaders/invert.shd",
  inputBindings = { { 2 } },
  parameters = { u_tint = { r = 1 }, u_f = 2, u_i = 3.9, nope = 7,
                 u_m = { m00 = 2, m11 = 3 }, u_v2 = { x = 5 } } })
