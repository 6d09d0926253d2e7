-- Every RenderDebug and Renderer function once or more, with the optional
-- arguments each recognises by count. The "--@ " lines are the same calls
-- (and a draw-sort-order hold with destruction) as the bindings fuzz seed.
--@ RenderDebug setEnabled true
--@ RenderDebug isEnabled
--@ RenderDebug text num:3 num:2 nil str:%s%n
--@ RenderDebug text num:3 num:2 value:Color str:a
--@ RenderDebug label value:Vector3 nil str:a
--@ RenderDebug point value:Vector3
--@ RenderDebug point value:Vector3 num:2
--@ RenderDebug point value:Vector3 num:2 value:Color
--@ RenderDebug line value:Vector3 value:Vector3:1 value:Color
--@ RenderDebug line value:Vector3 value:Vector3:1 nil
--@ RenderDebug axes value:SRT num:2
--@ RenderDebug plane value:Vector3 value:Vector3:1 num:1 value:Color num:1000 num:1e30 num:1
--@ RenderDebug sphere value:Vector3 num:1 value:Color
--@ RenderDebug circle value:Vector3 num:1 value:Vector3:2 value:Color
--@ RenderDebug reticle num:0.25 value:Color
--@ RenderDebug solidSphere value:Vector3 num:1 num:65535 num:4294967301 value:Color
--@ RenderDebug solidPlane value:Vector3 value:Vector3 value:Vector3
--@ RenderDebug solidCube value:Vector3 value:Vector3 value:Vector3 value:Color
--@ RenderDebug solidTorus value:Vector3 value:Vector3 value:Vector3 num:-1 num:nan value:Color
--@ RenderDebug solidCone value:Vector3 value:Vector3 value:Vector3 num:2147483648
--@ RenderDebug solidCylinder value:Vector3 value:Vector3 value:Vector3 num:999 value:Color
--@ RenderDebug solidCapsule value:Vector3 value:Vector3 value:Vector3 num:inf value:Color
--@ RenderDebug aabb value:Bounds value:Color
--@ RenderDebug ray value:Vector3 value:Vector3:1 value:Color
--@ RenderDebug frustum value:Bounds
--@ RenderDebug billboard value:Vector3 value:Vector4 num:1 str:
--@ RenderDebug billboard value:Vector3 value:Vector4 num:1 str:../../etc/passwd value:Color
--@ RenderDebug curve value:Vector3 value:Vector3 value:Vector3 value:Vector3 value:Color num:1e30
--@ RenderDebug setRenderGroupFilter num:0 num:-1
--@ RenderDebug setMaxRenderModels num:1
--@ Renderer setClearColor num:0 num:0 num:nan num:1
--@ Renderer clear
--@ Renderer createView str:a
--@ Renderer display obj:0
--@ Renderer drawText str:a
--@ Renderer setRenderDebug true
--@ Renderer getRenderDebug
--@ Scene create
--@ Scene createCamera obj:1 str:a
--@ Scene createActor obj:1 str:a str:story:models/tri
--@ RenderDebug enableDrawSortOrder
--@ RenderManager draw
--@ Transform destroy obj:3
--@ Scene update obj:1
--@ RenderManager draw
--@ Renderer display obj:0
--@ RenderView destroy obj:0
--@ Renderer display obj:0
--@ Scene destroy obj:1
--@ RenderManager draw
--@ RenderDebug disableDrawSortOrder
--@ RenderDebug setMaxRenderModels num:0
local p = {x = 0.5, y = -0.25, z = 1}
local n = {x = 0, y = 1, z = 0}
local red = {r = 1, a = 1}
RenderDebug.setEnabled(true)
local enabled = RenderDebug.isEnabled()
RenderDebug.text(4, 8, nil, "frame %d 100%")
RenderDebug.text(4, 40, {font = "common:fonts/arial_default_24.fnt", color = red, scale = 2, rotation = 0.1}, "two\nlines")
RenderDebug.label(p, {align = 4}, "label")
RenderDebug.point(p)
RenderDebug.point(p, 2)
RenderDebug.point(p, 2, red)
RenderDebug.line(p, n)
RenderDebug.line(p, n, red)
RenderDebug.axes({position = p, rotation = {x = 0, y = 0, z = 0, w = 1}}, 2)
RenderDebug.plane(p, n, 1)
RenderDebug.plane(p, n, 1, red, 4, 3, 1)
RenderDebug.sphere(p, 1)
RenderDebug.sphere(p, 1, red)
RenderDebug.circle(p, 1, n)
RenderDebug.circle(p, 1, n, red)
RenderDebug.reticle(0.1)
RenderDebug.reticle(0.1, red)
RenderDebug.solidSphere(p, 1, 8, 8, {g = 1, a = 1})
RenderDebug.solidPlane(p, n, p)
RenderDebug.solidCube(p, n, p, red)
RenderDebug.solidTorus(p, n, p, 12, 8, red)
RenderDebug.solidCone(p, n, p, 8)
RenderDebug.solidCylinder(p, n, p, 8, red)
RenderDebug.solidCapsule(p, n, p, 8, red)
RenderDebug.aabb({min = {x = -1}, max = {x = 1, y = 1, z = 1}}, red)
RenderDebug.ray(p, n, red)
RenderDebug.frustum({points = {[2] = p, [9] = n}, planes = {}}, red)
RenderDebug.billboard(p, {x = 1, y = 1, z = 1, w = 1}, 1, "")
RenderDebug.billboard(p, {x = 1, w = 1}, 1, "", red)
RenderDebug.curve(p, n, p, n)
RenderDebug.curve(p, n, p, n, red)
RenderDebug.curve(p, n, p, n, red, 8)
RenderDebug.setRenderGroupFilter(0, 255)
RenderDebug.setMaxRenderModels(0)
RenderDebug.enableDrawSortOrder()
RenderDebug.disableDrawSortOrder()
Renderer.setClearColor(0, 0, 0, 1)
Renderer.clear()
local view = Renderer.createView("fixture")
Renderer.display(view)
Renderer.drawText("ignored")
Renderer.setRenderDebug(true)
local debugOn = Renderer.getRenderDebug()
RenderDebug.line(p, n, red)
