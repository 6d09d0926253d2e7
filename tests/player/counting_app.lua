-- The counting story of the JNI suite (the demo's counting part, without its
-- render graph, whose bundle a lone script would lack): it counts what the
-- engine calls and keeps the counts in "persist.lua" at every stop. The play count survives from one play to the next
-- through the restored table.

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

Application = {}

function Application.onInitialize()
    seen.initializes = seen.initializes + 1
    -- True: the engine hands over the window size at once.
    return true
end

function Application.onUpdate()
    seen.updates = seen.updates + 1
end

function Application.onRender()
    seen.renders = seen.renders + 1
end

function Application.onReshape(width, height)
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
