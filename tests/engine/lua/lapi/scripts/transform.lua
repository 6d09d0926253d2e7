-- Transform and Trigger fixture: the test calls these functions one at a time.
-- Lines starting "--@" are the fixture's call sequence for the fuzz seeds.
--@ Scene create
--@ Scene createTransform obj:0 str:p
--@ Transform setPosition obj:1 value:Vector3
--@ Transform getTranslation obj:1
--@ Transform setViewFlags obj:1 num:-1
--@ Transform getViewFlags obj:1
--@ Transform setLocal obj:1 value:SRT
--@ Transform setLocal obj:1 num:nan
--@ Transform addChild obj:1 obj:1
--@ Scene getRoot obj:0
--@ Transform addChild obj:1 obj:2
--@ Transform getWorldAsArray obj:2
--@ Transform getParent obj:2
--@ Transform destroy obj:1
--@ Transform getName obj:1
--@ Trigger evaluateLookAtTriggerWithoutParent value:SRT value:Vector3 num:1 value:Vector3 value:Vector3
scene = Scene.create()
root = scene:getRoot()

function positions()
    local t = scene:createTransform("p")
    t:setPosition(Vector3.new(1, 2, 3))
    local v = t:getTranslation()
    t:setTranslation({y = 5}) -- a missing key keeps its component
    local w = t:getPosition()
    t:setScale({z = 4})
    local s = t:getScale()
    t:setRotation(7) -- neither nil nor a table: unchanged
    local q = t:getRotation()
    return v.x, v.y, v.z, w.x, w.y, w.z, s.x, s.z, q.w, getmetatable(v) == Vector3
end

function viewFlags()
    local t = scene:createTransform("f")
    local fresh = t:getViewFlags()
    t:setViewFlags(-1)
    return fresh, t:getViewFlags()
end

function rootWorld()
    return table.concat(root:getWorldAsArray(), " "), getmetatable(root:getWorldAsArray()) == nil
end

function localChecks()
    local t = scene:createTransform("l")
    t:setLocal({position = Vector3.new(1, 0, 0)})
    local out = {}
    for _, r in ipairs({{x = 0 / 0, y = 0, z = 0, w = 1}, {x = 0, y = 1 / 0, z = 0, w = 1},
                        {x = 0, y = 0, z = 0, w = 0}}) do
        local ok = pcall(t.setLocal, t, {position = Vector3.new(9, 9, 9), rotation = r})
        out[#out + 1] = tostring(ok)
    end
    local l = t:getLocal()
    return table.concat(out, " "), l.position.x, l.rotation.w
end

function worldFollowsParent()
    local p = scene:createTransform("wp")
    local c = scene:createTransform("wc")
    p:addChild(c)
    c:setPosition(Vector3.new(0, 1, 0))
    local before = c:getWorld().position.x
    p:setPosition(Vector3.new(5, 0, 0))
    local w = c:getWorld()
    return before, w.position.x, w.position.y, c:getParent() == p, select('#', root:getParent())
end

function destroyedParent()
    local p = scene:createTransform("dp")
    local c = scene:createTransform("dc")
    p:addChild(c)
    p:destroy()
    scene:update()
    return select('#', p:getName()), select('#', c:getName())
end

-- Fault: a node under itself or under its own descendant.
function cycles()
    local a = scene:createTransform("ca")
    local b = scene:createTransform("cb")
    a:addChild(b)
    a:addChild(a)
    b:addChild(a)
    -- Nodes and roots of another scene stay where they are.
    local other = Scene.create()
    local o = other:createTransform("o")
    a:addChild(o)
    a:addChild(other:getRoot())
    other:getRoot():addChild(b)
    scene:update()
    other:update()
    local otherKept = o:getParent() == other:getRoot() and other:getRoot():getNumChildren() == 1
    other:destroy()
    return a:getNumChildren(), b:getNumChildren(), a:getParent() == root, b:getParent() == a, otherKept
end

-- Fault: chains deeper than the passes can walk.
function deepChain()
    local last = root
    for i = 1, 1000 do
        local t = scene:createTransform("deep")
        last:addChild(t)
        last = t
    end
    deepest = last
    scene:update()
    local extra = scene:createTransform("extra")
    local ok, err = pcall(deepest.addChild, deepest, extra)
    return ok, err, extra:getParent() == root, deepest:getNumChildren()
end

function deepSubtree()
    local top = scene:createTransform("s0")
    local last = top
    for i = 1, 9 do
        local t = scene:createTransform("s" .. i)
        last:addChild(t)
        last = t
    end
    local n995 = deepest
    for i = 1, 5 do n995 = n995:getParent() end
    local ok = pcall(n995.addChild, n995, top)
    local fits = deepest:getParent()
    local ok2 = pcall(fits.addChild, fits, scene:createTransform("leaf")) -- to level 1000: fits
    return ok, top:getParent() == root, n995:getNumChildren(), ok2
end

-- Fault: a node moved to another parent leaves the first one's handle list.
function handleMoves()
    local a = scene:createTransform("ha")
    local b = scene:createTransform("hb")
    local c = scene:createTransform("hc")
    a:addChild(c)
    b:addChild(c)
    a:destroy()
    scene:update()
    local name = c:getName()
    a2 = scene:createTransform("ha2")
    a2:addChild(c)
    a2:removeChild(c)
    a2:destroy()
    local orphan = c:getParent() == nil
    root:addChild(c) -- an orphan lives until it is added again
    return name, orphan, c:getName()
end

function recording()
    local t = scene:createTransform("r")
    return t:isRecording(), t:isReplaying(), select('#', t:isRecording())
end

function startRecording()
    rec = scene:createTransform("rec")
    rec:record("take.csv")
    rec:setMarker("door")
    return rec:isRecording()
end

function component()
    comp = scene:createTransform("comp")
    seen = {}
    function Transform.__onUpdate(object) seen[#seen + 1] = object == comp end
    comp:addComponent("LComponent")
    comp:addComponent("NoSuchComponent")
    scene:update()
    Transform.__onUpdate = nil
    return #seen, seen[1]
end

function triggers(actor)
    local I = {position = Vector3.new(0, 0, 0)}
    local P = Vector3.new(0, 0, -5)
    local fwd = Vector3.new(0, 0, -1)
    local out = {}
    local function plain(...) out[#out + 1] = tostring(Trigger.evaluateLookAtTriggerWithoutParent(...)) end
    local function parented(...) out[#out + 1] = tostring(Trigger.evaluateLookAtTriggerWithParent(...)) end
    plain(I, P, 1, Vector3.new(0, 0, 0), fwd)                             -- hit
    plain(I, P, 1, Vector3.new(2, 0, 0), fwd)                             -- miss
    plain(I, P, 1, Vector3.new(0, 0, 0), Vector3.new(0, 0, 1))            -- centre behind
    plain(I, P, 1, Vector3.new(0, 0, -4.5), Vector3.new(0, 0, 1))         -- inside, pointing away
    plain({position = Vector3.new(3, 0, 0)}, P, 1, Vector3.new(3, 0, 0), fwd) -- the space moves the point
    -- Bone 2 sits 2 up in model space: the ray 2 up hits only at that bone.
    local up = Vector3.new(0, 2, 0)
    parented(actor, I, P, 1, 2, up, fwd)
    parented(actor, I, P, 1, 99, up, fwd)
    parented(actor, I, P, 1, -1, up, fwd)
    parented(actor, I, P, 1, 2 ^ 32 + 2, up, fwd)
    parented(actor, I, P, 1, 0 / 0, up, fwd)
    parented(nil, I, P, 1, 2, up, fwd)
    local notNumber = pcall(Trigger.evaluateLookAtTriggerWithParent, actor, I, P, 1, "x", up, fwd)
    local tooFew = pcall(Trigger.evaluateLookAtTriggerWithoutParent, I, P, 1, up)
    return table.concat(out, " "), notNumber, tooFew
end
