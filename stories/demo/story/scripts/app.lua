-- The demo story. It draws through a render graph: a scene node renders its
-- scene's camera view "mainview", cleared to (0.25, 0.5, 0.75), and an image
-- node shows that picture inverted through the story's own post effect. It
-- also counts what the engine calls and keeps the counts in "persist.lua" at
-- every stop, so a play shows what the story saw. The play count survives
-- from one play to the next through the restored table.

-- The engine calls Log.debug with the error of any failing callback.
Log = Log or {}
Log.debug = function(message)
    local text = tostring(message)
    if type(Log.error) == "function" then
        Log.error(text)
    end
    return text
end

local saved = DemoPersist or {}

local seen = {
    plays = (tonumber(saved.plays) or 0) + 1,
    initializes = 0,
    updates = 0,
    renders = 0,
    reshapes = 0,
    width = 0,
    height = 0,
    touches = 0,
    touch = { pointer = -1, x = 0, y = 0, time = 0, phase = -1 },
}

-- The views the graph's scene nodes name.
def = {
    renderviews = {
        mainview = {
            clearcolor = { r = 0.25, g = 0.5, b = 0.75, a = 1 },
            surfaces = { { attachment = 0, type = 1, format = 34 } },
        },
    },
}

local function buildGraph()
    demoScene = Scene.create()
    demoCamera = demoScene:createCamera("eye")
    demoGraph = RenderManager.createRenderGraph(demoScene, {
        name = "demo",
        rendergraph = {
            version = 1,
            { type = 0, name = "scene", camera = "eye",
              inputBindings = { { type = 5, arg0 = "mainview" } },
              outputBinding = { pixelFormat = 34 } },
            { type = 1, name = "invert",
              material = { pfx = "story:shaders/effects.pfb", materialName = "invert" },
              inputBindings = { { type = 2 } },
              outputBinding = { pixelFormat = 34 } },
        },
    })
end

Application = {}

function Application.onInitialize()
    seen.initializes = seen.initializes + 1
    buildGraph()
    -- True: the engine hands over the window size at once.
    return true
end

function Application.onUpdate()
    seen.updates = seen.updates + 1
end

function Application.onRender()
    seen.renders = seen.renders + 1
    RenderManager.draw()
end

function Application.onReshape(width, height)
    RenderManager.resize(width, height)
    seen.reshapes = seen.reshapes + 1
    seen.width = width
    seen.height = height
end

function Application.onTouchDown(pointer, x, y, time, phase)
    seen.touches = seen.touches + 1
    seen.touch = { pointer = pointer, x = x, y = y, time = time, phase = phase }
    return true
end

function Application.onTerminate()
end

local function number(value)
    return tostring(tonumber(value) or 0)
end

Serialize = Serialize or {}

-- The text of "persist.lua": a chunk that rebuilds DemoPersist.
function Serialize.savePersist()
    local t = seen.touch
    return "DemoPersist = { plays = " .. number(seen.plays)
        .. ", initializes = " .. number(seen.initializes)
        .. ", updates = " .. number(seen.updates)
        .. ", renders = " .. number(seen.renders)
        .. ", reshapes = " .. number(seen.reshapes)
        .. ", width = " .. number(seen.width)
        .. ", height = " .. number(seen.height)
        .. ", touches = " .. number(seen.touches)
        .. ", touch = { pointer = " .. number(t.pointer)
        .. ", x = " .. number(t.x)
        .. ", y = " .. number(t.y)
        .. ", time = " .. number(t.time)
        .. ", phase = " .. number(t.phase)
        .. " } }\n"
end
