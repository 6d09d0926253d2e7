-- An inverting post effect over the main view, with a parameter of each kind.
view = RenderManager.getMainRenderview()
pe = view:addPostEffect({ name = "invert", shaderUri = "story:shaders/invert.shd",
  inputBindings = { { 2 } },
  parameters = { u_tint = { r = 1 }, u_f = 2, u_i = 3.9, nope = 7,
                 u_m = { m00 = 2, m11 = 3 }, u_v2 = { x = 5 } } })
