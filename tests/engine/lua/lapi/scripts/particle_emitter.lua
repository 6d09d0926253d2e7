-- ParticleEmitter bindings: "story:fx/puffs" is a system of red particles
-- (20 at once, none emitted later) drawn by a program of the story's own; the
-- test gives each scene's camera an identity projection and hands in a view.
-- Lines starting "--@" are the fixture's call sequence for the fuzz seeds.
--@ Scene create
--@ Scene createParticleEmitter obj:0 str:p str:story:fx/puffs
--@ Scene createParticleEmitter obj:0 str:q str:story:missing
--@ ParticleEmitter getMaterial obj:1
--@ ParticleEmitter getMaterial obj:2
--@ ParticleEmitter setEmitRate obj:1 num:5
--@ ParticleEmitter getEmitRate obj:2
--@ ParticleEmitter setColor obj:1 value:Vector4
--@ ParticleEmitter setColor obj:1 num:1
--@ ParticleEmitter getColor obj:1
--@ ParticleEmitter setTimeScale obj:1 num:nan
--@ Scene update obj:0
--@ ParticleEmitter setParticleEnable false
--@ ParticleEmitter setParticleEnable obj:1 true
--@ ParticleEmitter getParticleEnable
--@ ParticleEmitter reset obj:1
--@ ParticleEmitter destroy obj:1
--@ ParticleEmitter getTimeScale obj:1
--@ Scene update obj:0
scene = Scene.create()
cam = scene:createCamera("cam")
puffs = scene:createParticleEmitter("puffs", "story:fx/puffs")
bare = scene:createParticleEmitter("bare", "story:fx/none")
doomed = scene:createParticleEmitter("doomed", "story:fx/puffs")

-- A second scene with its own emitter.
other = Scene.create()
otherCam = other:createCamera("cam")
otherPuffs = other:createParticleEmitter("puffs", "story:fx/puffs")

function count(...) return select('#', ...) end

function fields()
    local r = {}
    local function p(...) for i = 1, select('#', ...) do r[#r + 1] = (select(i, ...)) end end
    p(puffs:getEmitRate())
    puffs:setEmitRate(5) p(puffs:getEmitRate())
    local c = puffs:getColor()
    p(c.x, c.y, c.z, c.w, getmetatable(c) == Vector4)
    puffs:setColor({x = 0.5}) c = puffs:getColor() p(c.x, c.y, c.w)
    puffs:setColor({x = 1})
    p(puffs:getTimeScale()) puffs:setTimeScale(2) p(puffs:getTimeScale()) puffs:setTimeScale(1)
    local m = puffs:getMaterial()
    p(getmetatable(m) == getmetatable(puffs:getMaterial()), rawequal(m, puffs:getMaterial()))
    -- Without a system: a Material that finds nothing, a new table each time.
    local none = bare:getMaterial()
    -- The default settings' rate.
    p(getmetatable(none).__name, rawequal(none, bare:getMaterial()), bare:getEmitRate())
    return unpack(r)
end

function switch()
    local r = {}
    local function p(...) for i = 1, select('#', ...) do r[#r + 1] = (select(i, ...)) end end
    p(ParticleEmitter.getParticleEnable())
    ParticleEmitter.setParticleEnable(false) p(ParticleEmitter.getParticleEnable())
    puffs:setParticleEnable(true) p(puffs:getParticleEnable())
    ParticleEmitter.setParticleEnable(1) p(ParticleEmitter.getParticleEnable())
    ParticleEmitter.setParticleEnable(nil, true) p(ParticleEmitter.getParticleEnable())
    p((pcall(ParticleEmitter.setParticleEnable)))
    return unpack(r)
end

function destroyed()
    doomed:reset()
    doomed:destroy()
    local gone = count(doomed:getEmitRate()) + count(doomed:getColor()) + count(doomed:getMaterial())
    doomed:setEmitRate(3)
    scene:update()
    return gone, count(scene:find("doomed")), count(doomed:getName())
end
