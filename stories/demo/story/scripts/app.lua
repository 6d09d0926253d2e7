-- The demo story: a skinned bar bending in a loop, particles rising beside
-- it, a flipbook quad, the head-tracked camera, a tinted render graph and a
-- tone moving around the listener. A touch moves the state machine "demo"
-- from idle to lit, which changes the main view's clear colour; the state
-- and what the engine called are kept in "persist.lua" at every stop, so
-- the next play starts where this one left off.

local layout = require("story/scripts/layout")

-- The value types the engine hands tables of: a story defines their metatables.
local function valueType(name, keys)
    local T = {}
    T.__index = T
    T.new = function(...)
        local v = {}
        for i, k in ipairs(keys) do
            v[k] = select(i, ...)
        end
        return setmetatable(v, T)
    end
    _G[name] = T
end
valueType("Vector2", { "x", "y" })
valueType("Vector3", { "x", "y", "z" })
valueType("Vector4", { "x", "y", "z", "w" })
valueType("Quaternion", { "x", "y", "z", "w" })
valueType("Color", { "r", "g", "b", "a" })
valueType("Matrix4", {})
valueType("SRT", { "position", "rotation", "scale" })
valueType("Bounds", { "min", "max" })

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
    state = saved.state == "lit" and "lit" or "idle",
}

local function vec3(t)
    return { x = t[1], y = t[2], z = t[3] }
end

local function colour(t)
    return { r = t[1], g = t[2], b = t[3], a = 1 }
end

local demo = {}

-- The graph: the scene into "mainview", then the tint over it to the screen.
def = {
    renderviews = {
        mainview = {
            clearcolor = colour(layout.idleClear),
            surfaces = {
                { attachment = 0, type = 1, format = 34 },
                { attachment = 4, type = 3, format = 49 },
            },
        },
    },
}

local function buildScene()
    local scene = Scene.create()
    demo.scene = scene
    demo.camera = scene:createCamera("eye")
    demo.camera:setPerspective(layout.fov, layout.near, layout.far)
    demo.tracker = TrackingCamera.create(demo.camera)
    -- The tracking camera's heading starts at a quarter turn (the yaw of no
    -- rotation): look straight ahead, along -Z, instead.
    demo.tracker:lookAtHeadingDegrees(0)
    Sensor.setSensorFusionEnabled(true)

    demo.bar = scene:createActor("bar", "story:models/bar.klm")
    demo.bar:setPosition(vec3(layout.barRoot))
    demo.bend = demo.bar:addAnimation("bend", "story:anims/bend.anim", 0, 7, true, false)
    if demo.bend then
        demo.bend:play()
    end

    demo.sparks = scene:createParticleEmitter("sparks", "story:particles/sparks.psys")
    demo.sparks:setPosition(vec3(layout.emitterPlace))
    ParticleEmitter.setParticleEnable(false)

    demo.quad = scene:createActor("quad", "story:models/quad.klm")
    demo.quad:setPosition(vec3(layout.quadCentre))
    demo.flipbook = FlipbookSampler.create()
    demo.flipbook:setFlipbook("story:flipbook/colours.kfb")
    demo.flipbook:setMaterial(demo.quad, "quad")

    demo.graph = RenderManager.createRenderGraph(scene, {
        name = "demo",
        rendergraph = {
            version = 1,
            { type = 0, name = "scene", camera = "eye",
              inputBindings = { { type = 5, arg0 = "mainview" } },
              outputBinding = { pixelFormat = 34 } },
            { type = 1, name = "tint",
              material = { pfx = "story:shaders/effects.pfb", materialName = "tint" },
              inputBindings = { { type = 2 } },
              outputBinding = { pixelFormat = 34 } },
        },
    })
end

-- Binaural output first: a 3-D voice made before the HRTF stays silent.
local function buildSound()
    AudioManager.setHRTF("story:sounds/head.hrtf")
    AudioManager.setListenerPosition({ x = 0, y = 0, z = 0 })
    AudioManager.setListenerRotation({ x = 0, y = 0, z = 0, w = 1 })
    demo.voice = AudioManager.addEmitter(1, false)
    demo.tone = AudioManager.addSound("story:sounds/tone.wav", 0, 0, false)
    if demo.voice and demo.tone then
        AudioManager.setSoundLoops(demo.tone, true)
        AudioManager.setEmitterPosition(demo.voice, { x = 0, y = 0, z = -layout.orbitRadius })
        AudioManager.playSound(demo.tone, demo.voice)
    end
end

local function light()
    local view = RenderManager.getMainRenderview()
    if view then
        view:setClearColor(colour(seen.state == "lit" and layout.litClear or layout.idleClear))
    end
end

Application = {}

function Application.onInitialize()
    seen.initializes = seen.initializes + 1
    buildScene()
    buildSound()
    if seen.state == "lit" then
        local machine = StoryManager.getFSM("demo")
        if machine then
            machine:setState("lit")
        end
    end
    light()
    -- True: the engine hands over the window size at once.
    return true
end

function Application.onUpdate()
    seen.updates = seen.updates + 1
    local t = Time.seconds()
    if not demo.sparksOn and t >= layout.emitterStart then
        demo.sparksOn = true
        ParticleEmitter.setParticleEnable(true)
    end
    demo.flipbook:setTime(t % (4 / layout.flipbookRate))
    -- The clip follows story time, however late its model finished loading.
    if demo.bend then
        demo.bend:setTime(t % layout.bendKeys[#layout.bendKeys])
    end
    -- Ahead, then the listener's left: -Z turning towards -X.
    local angle = 2 * math.pi * t / layout.orbitPeriod
    if demo.voice then
        AudioManager.setEmitterPosition(demo.voice, {
            x = -layout.orbitRadius * math.sin(angle),
            y = 0,
            z = -layout.orbitRadius * math.cos(angle),
        })
    end
    demo.scene:update()
end

function Application.onRender()
    seen.renders = seen.renders + 1
    RenderManager.draw()
    if seen.renders == 1 then
        StoryManager.sendEvent("STORY_STATE_FIRST_FRAME", "")
    end
end

function Application.onReshape(width, height)
    RenderManager.resize(width, height)
    light()
    seen.reshapes = seen.reshapes + 1
    seen.width = width
    seen.height = height
end

function Application.onTouchDown(pointer, x, y, time, phase)
    seen.touches = seen.touches + 1
    seen.touch = { pointer = pointer, x = x, y = y, time = time, phase = phase }
    local machine = StoryManager.getFSM("demo")
    if machine and machine:setState("lit") then
        seen.state = "lit"
        light()
    end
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
        .. " }, state = \"" .. (seen.state == "lit" and "lit" or "idle") .. "\" }\n"
end
