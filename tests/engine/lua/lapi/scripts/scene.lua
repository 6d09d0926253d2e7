-- Scene fixture: the test calls these functions one at a time.
--@ Scene create
--@ Scene createTransform obj:0 str:
--@ Scene createLight obj:0 str:
--@ Scene createProjector obj:0 str:pr
--@ Scene createDepth obj:0 str:d
--@ Scene createAtmospheric obj:0 str:at
--@ Scene createCamera obj:0 str:cam
--@ Scene createActor obj:0 str:tri str:story:models/tri
--@ Scene createParticleEmitter obj:0 str:e str:story:fx/puffs
--@ Scene createParentedParticleEmitter obj:0 str:e2 str:rooted str:story:fx/puffs
--@ Scene createVideoCubePlayer obj:0 str:v
--@ Scene update obj:0
--@ Scene find obj:0 str:root
--@ Scene inspect obj:0
--@ Scene setLocked obj:0 true
--@ Scene setActiveSegment obj:0 str:
--@ Scene render obj:0 obj:99 obj:6
--@ Scene pick obj:0 obj:99
--@ Scene destroy obj:0
--@ Scene createActor obj:0 str:a str:
scene = Scene.create()
root = scene:getRoot()

local function counter(name) return tonumber(name:match("^unnamed(%d+)$")) end

function counters()
    local a = counter(scene:createTransform(""):getName())
    local b = counter(scene:createTransform(""):getName())
    local l1 = counter(scene:createLight(""):getName())
    local l2 = counter(scene:createLight(""):getName())
    return a, b, l1, l2
end

function creators()
    local made = {
        scene:createLight("li"), scene:createProjector("pr"), scene:createAtmospheric("at"),
        scene:createDepth("de"), scene:createVideoCubePlayer("vi"), scene:createCamera("ca"),
        scene:createParticleEmitter("em", "story:fx/puffs"), scene:createTransform("tr"),
    }
    local names = {}
    for _, o in ipairs(made) do names[#names + 1] = getmetatable(o).__name end
    -- Transform methods reach the transform classes only.
    return table.concat(names, " "), made[1]:getName(), select('#', Transform.getName(made[4])),
           made[7]:getParent() == root
end

function staleScene()
    local s = Scene.create()
    local t = s:createTransform("x")
    local r = s:getRoot()
    local a = s:createActor("a", "story:models/tri")
    s:destroy()
    return select('#', s:createActor("a", "")), s:createActor("a", "") == nil,
           select('#', s:createActor("a", "story:models/tri")), select('#', s:createTransform("y")),
           select('#', t:getName()), select('#', r:getName()), select('#', a:getName()),
           select('#', s:find("root")), select('#', s:inspect())
end

function finding()
    local f = scene:createTransform("findme")
    return scene:find("root") == root, scene:find("findme") == f, select('#', scene:find("nobody"))
end

function inspecting()
    local s = Scene.create()
    s:createTransform("a")
    s:createTransform("a")
    s:createDepth("d")
    local t = s:inspect()
    local keys, children = 0, 0
    for _ in pairs(t) do keys = keys + 1 end
    for _ in pairs(t.root) do children = children + 1 end
    s:destroy()
    return keys, children, type(t.root.a), next(t.root.d) == nil
end

function parentedEmitters()
    local e1 = scene:createParentedParticleEmitter("e1", "nosuch", "story:fx/puffs")
    local l1 = e1:getLocal()
    local act = scene:createActor("rooted", "story:models/rooted")
    scene:update()
    local e2 = scene:createParentedParticleEmitter("e2", "rooted", "story:fx/puffs")
    local l2 = e2:getPosition()
    return e1:getParent() == root, l1.position.x + l1.position.y + l1.position.z, l1.rotation.w, l1.scale.x,
           e2:getParent() == act, l2.y
end

function segments()
    return select('#', scene:setActiveSegment("")), scene:setActiveSegment("") == nil,
           select('#', scene:setActiveSegment("chapter:one"))
end
