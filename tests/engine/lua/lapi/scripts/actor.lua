-- Actor bindings over a written three-bone ("root" > "b1" > "b2"),
-- two-material ("m0", "m1") model and a clip whose bone b1 carries a custom
-- attribute "u_glow" (0.25 at its first frame).
-- Lines starting "--@" are the fixture's call sequence for the fuzz seeds.
--@ Scene create
--@ Scene createActor obj:0 str:hero str:story:models/bones
--@ Actor getMaterialCount obj:1
--@ Actor createMaterialInstance obj:1 str:m0
--@ Actor createMaterialInstance obj:1 str:m0
--@ Actor findMaterial obj:1 str:m0
--@ Actor listMaterials obj:1
--@ Actor getMaterialName obj:1 num:4294967301
--@ Actor createMaterialInstanceByIndex obj:1 num:-1
--@ Actor listTransforms obj:1
--@ Actor listProperties obj:1
--@ Actor getBoneIndex obj:1 str:b2
--@ Actor setBoneVisibility obj:1 num:0 false
--@ Actor getBoneVisibility obj:1 num:2
--@ Actor setBoneLocal obj:1 num:2147483648 value:SRT
--@ Actor getBoneLocal obj:1 num:1
--@ Actor getBoneModel obj:1 num:-1
--@ Actor getBoneWorld obj:1 num:2
--@ Actor setBoneRadius obj:1 num:nan
--@ Actor inspectSkeleton obj:1
--@ Actor addAnimation obj:1 str:walk str:story:anims/clip num:0 num:-1 true false
--@ Actor addAnimation obj:1 str:walk str:story:anims/clip num:0 num:-1 true false
--@ Animation play obj:5
--@ Scene update obj:0
--@ Actor getCustomAttribute obj:1 num:1 str:u_alpha num:0 num:0
--@ Actor getCustomMaterialAttribute obj:1 num:1 str:m0 str:u_alpha num:4294967295 num:0
--@ Scene createTransform obj:0 str:t1
--@ Scene createTransform obj:0 str:t2
--@ Actor addAttachment obj:1 str:b1 obj:6
--@ Actor addAttachment obj:1 str:b1 obj:7
--@ Actor addAttachment obj:1 str:b1 obj:1
--@ Actor removeAttachment obj:1 str:b1
--@ Scene update obj:0
--@ Transform getName obj:7
--@ Actor addPriorityLight obj:1 num:3
--@ Actor removePriorityLight obj:1 num:3
--@ Actor addFlipbook obj:1 str:a
--@ Transform destroy obj:1
--@ Actor getMaterialCount obj:1
--@ Animation getFrame obj:5
scene = Scene.create()
actor = scene:createActor("hero", "story:models/three")

-- How many values a call gave.
function count(...) return select('#', ...) end

-- An actor of a scene that is gone: stale.
local gone = Scene.create()
ghost = gone:createActor("ghost", "story:models/three")
gone:destroy()

function materials()
    local i1 = actor:createMaterialInstance("m0")
    local i2 = actor:createMaterialInstance("m0")
    local shared = actor:findMaterial("m0")
    return actor:getMaterialCount(), rawequal(i1, i2), shared ~= nil and not rawequal(i1, shared),
        rawequal(actor:createMaterialInstanceByIndex(0), i1), rawequal(actor:findMaterial("m0"), shared),
        count(actor:createMaterialInstanceByIndex(2)), count(actor:createMaterialInstance("none")),
        count(actor:findMaterial("none")), table.concat(actor:listMaterials(), ","), actor:getMaterialName(1),
        count(actor:getMaterialName(2)), count(actor:getMaterialName(-1)), count(actor:getMaterialName(2^32))
end

function staleActor()
    return count(ghost:getMaterialCount()), ghost:getMaterialCount(), count(ghost:getMaterialName(0)),
        count(ghost:getBoneIndex("b1")), count(ghost:listMaterials()), count(ghost:createMaterialInstance("m0")),
        count(ghost:getCustomAttribute(1, "u_glow", 0, 0)), Actor.getMaterialCount(scene)
end

function bones()
    return table.concat(actor:listTransforms(), ","), #actor:listProperties(), actor:getBoneIndex("b2"),
        actor:getBoneIndex("nope"), count(actor:getBoneLocal(3)), count(actor:getBoneLocal(-1)),
        count(actor:getBoneLocal(2^32 + 1)), count(actor:getBoneModel(3)), count(actor:getBoneWorld(3)),
        count(actor:getBoneVisibility(0)), actor:getBoneVisibility(1), actor:getBoneLocal(1).position.y
end

function hideBones()
    actor:setBoneVisibility(0, false)
    actor:setBoneVisibility(2, false)
    actor:setBoneVisibility(2^32 + 1, false) -- not bone 1
    actor:setBoneLocal(3, {position = {x = 5}})
    actor:setBoneRadius(0.5)
    scene:update()
    local s = actor:inspectSkeleton()
    return #s, s[2].name, s[2].visibility == "\1", s[3].visibility, actor:getBoneVisibility(1),
        actor:getBoneVisibility(2), s[3].radius, s[3].worldTransform.position.y, s[2].localTransform.position.y,
        actor:getBoneModel(2).position.y, actor:getBoneWorld(2).position.y
end

function animate()
    walk = actor:addAnimation("walk", "story:anims/walk", 0, -1, true, false)
    walk:play()
    scene:update()
    local again = count(actor:addAnimation("walk", "story:anims/long", 0, -1, false, false))
    return walk ~= nil, again, walk:isPlaying(), walk:getDuration(), walk:isLooping()
end

function priorityLights()
    actor:addPriorityLight(7)
    actor:addPriorityLight(7)
    actor:addPriorityLight(9)
    actor:removePriorityLight(7)
    actor:removePriorityLight(12)
end

-- Two nodes on one bone, taken off again: the last detached goes with the
-- next update, the other stays parentless and can be added again.
function attachments()
    t1 = scene:createTransform("t1")
    t2 = scene:createTransform("t2")
    actor:addAttachment("b1", t1)
    actor:addAttachment("b1", t2)
    actor:addAttachment("nope", t1)
    actor:addAttachment("b1", nil)
    -- A node of another scene, and that scene's root, stay where they are.
    local elsewhere = Scene.create()
    local stranger = elsewhere:createTransform("stranger")
    actor:addAttachment("b1", stranger)
    actor:addAttachment("b1", elsewhere:getRoot())
    actor:addAttachment("b1", actor)
    local strangerStays = rawequal(stranger:getParent(), elsewhere:getRoot())
    elsewhere:destroy()
    local attached = t1:getParent() ~= nil and not rawequal(t1:getParent(), scene:getRoot())
    actor:removeAttachment("b1")
    scene:update()
    local lastGone = count(t2:getName())
    scene:getRoot():addChild(t1)
    return attached, lastGone, t1:getName(), rawequal(t1:getParent(), scene:getRoot()), strangerStays
end

-- A detached node listed for removal, added again and destroyed before the
-- update, is released once; one listed when its scene goes, with the scene.
function listedOnce()
    local n = scene:createTransform("n")
    actor:addAttachment("b2", n)
    actor:removeAttachment("b2")
    scene:getRoot():addChild(n)
    n:destroy()
    scene:update()
    local s = Scene.create()
    local a = s:createActor("a", "story:models/three")
    local m = s:createTransform("m")
    a:addAttachment("b1", m)
    a:removeAttachment("b1")
    s:destroy()
    return count(n:getName()), count(m:getName())
end

-- A node moved by addAttachment leaves its old parent's handle list.
function movedHandle()
    local a = scene:createTransform("a")
    c = scene:createTransform("c")
    a:addChild(c)
    actor:addAttachment("b2", c)
    a:destroy()
    scene:update()
    return c:getName()
end

-- The node levels below the root, at the end of a new chain.
function chain(levels)
    local p = scene:getRoot()
    for i = 1, levels do
        local t = scene:createTransform("l" .. i)
        p:addChild(t)
        p = t
    end
    return p
end

-- An actor 999 levels deep cannot take an attachment (its proxy would be at
-- 1000, the node at 1001); one 998 levels deep can.
function tooDeep()
    local p = chain(998)
    local deep = scene:createActor("deep", "story:models/three")
    p:addChild(deep)
    local x = scene:createTransform("x")
    local ok, err = pcall(deep.addAttachment, deep, "b1", x)
    local shallow = scene:createActor("shallow", "story:models/three")
    p:getParent():addChild(shallow)
    local y = scene:createTransform("y")
    shallow:addAttachment("b1", y)
    scene:update()
    return ok, err, rawequal(x:getParent(), scene:getRoot()), rawequal(y:getParent():getParent(), shallow)
end
