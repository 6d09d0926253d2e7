-- Animation bindings on clips of a written actor: "long" is 60 frames at 30
-- per second (2 seconds), "blink" one frame at 2 per second (half a second).
-- The test runs the scene on a fixed frame time of 0.1 seconds.
-- Lines starting "--@" are the fixture's call sequence for the fuzz seeds.
--@ Scene create
--@ Scene createActor obj:0 str:a str:story:models/bones
--@ Actor addAnimation obj:1 str:loop str:story:anims/clip num:0 num:-1 true false
--@ Actor addAnimation obj:1 str:once str:story:anims/clip num:0 num:-1 false false
--@ Animation setTime obj:2 num:nan
--@ Animation getFrame obj:2
--@ Animation setTime obj:3 num:inf
--@ Animation setTime obj:2 num:-inf
--@ Animation setFrame obj:2 num:-2147483648
--@ Animation stepForward obj:2 num:1e30
--@ Animation stepBackward obj:3 num:-1e30
--@ Animation setFixedFrameStep obj:2 num:3
--@ Animation getFixedFrameStep obj:2
--@ Animation setProgress obj:2 num:0.5
--@ Animation getProgress obj:2
--@ Animation fadeIn obj:2 num:2
--@ Animation play obj:2
--@ Animation crossfade obj:3 num:1 true
--@ Scene update obj:0
--@ Animation setWeight obj:2 num:0.5
--@ Animation fadeOut obj:3 num:-1
--@ Animation setRate obj:2 num:inf
--@ Animation setMaxLoopCount obj:2 num:4294967301
--@ Animation rewind obj:2
--@ Animation ffwd obj:3
--@ Animation destroy obj:3
--@ Animation isDone obj:3
--@ Animation getFrame obj:3
--@ Scene update obj:0
scene = Scene.create()
actor = scene:createActor("hero", "story:models/three")
loop = actor:addAnimation("loop", "story:anims/long", 0, -1, true, false)
once = actor:addAnimation("once", "story:anims/long", 0, -1, false, false)
blink = actor:addAnimation("blink", "story:anims/blink", 0, -1, true, false)
gone = actor:addAnimation("gone", "story:anims/long", 0, -1, true, false)
gone:destroy()

function updates(n)
    for i = 1, n do scene:update() end
end

function near(a, b) return math.abs(a - b) < 1e-4 end

-- Collects values in order, for one return.
function collector()
    local r = {}
    return r, function(...)
        for i = 1, select('#', ...) do r[#r + 1] = (select(i, ...)) end
    end
end

-- Time and frame after each set: wrap, clamp, and what has no clock value.
function times()
    local r, p = collector()
    local function t(clip) p(clip:getTime(), clip:getFrame()) end
    loop:setTime(-1) t(loop)
    once:setTime(-1) t(once)
    loop:setTime(loop:getDuration() + 1) t(loop)
    loop:setTime(0 / 0) t(loop)
    once:setTime(0 / 0) t(once)
    loop:setTime(1 / 0) t(loop)
    once:setTime(1 / 0) t(once)
    blink:setTime(0.5) t(blink)
    return unpack(r)
end

function frames()
    local r, p = collector()
    loop:rewind() p(loop:getFrame())
    loop:ffwd() p(loop:getFrame())
    loop:rewind() loop:stepForward(1) p(near(loop:getTime(), 1 / 30), loop:getFrame())
    loop:stepBackward(1) p(loop:getFrame())
    once:rewind() once:stepForward(2^40) p(once:getTime() == once:getDuration())
    once:stepBackward(2^62) p(once:getTime() >= 0 and once:getTime() <= once:getDuration())
    p(loop:getStartFrame(), loop:getStopFrame(), loop:getNumFrames(), loop:getFramesPerSecond(), loop:getDuration())
    loop:setFixedFrameStep(3) p(loop:getFixedFrameStep(), near(loop:getFixedTimeStep(), 0.1))
    loop:setFixedTimeStep(0)
    loop:setProgress(0.25) p(loop:getTime(), loop:getProgress())
    loop:setRate(2) loop:setRate(0 / 0) p(loop:getRate())
    loop:setRate(1)
    loop:setPaused(true) p(loop:isPaused())
    loop:setPaused(1) p(loop:isPaused())
    loop:setInterpolate(false) p(loop:isInterpolated())
    loop:setInterpolate(true)
    return unpack(r)
end

function stale()
    return gone:isDone(), gone:isPlaying(), gone:getFrame(), gone:getTime(), gone:getDuration(),
        select('#', gone:setTime(1)), select('#', gone:destroy())
end

function fades()
    local r, p = collector()
    loop:play()
    loop:fadeIn(2) p(loop:getWeight())
    updates(10) p(near(loop:getWeight(), 0.5))
    updates(10) p(loop:getWeight())
    loop:fadeIn(0) p(loop:getWeight())
    updates(1) p(loop:getWeight())
    loop:fadeIn(-1) updates(1) p(loop:getWeight())
    loop:setWeight(0.5) p(loop:getWeight())
    updates(1) p(loop:getWeight())
    loop:fadeOut(1) updates(5) p(near(loop:getWeight(), 0.5))
    loop:stop() p(loop:isPlaying(), loop:getWeight(), loop:isDone())
    return unpack(r)
end

function crossfades()
    local r, p = collector()
    loop:play(true)
    updates(1)
    once:crossfade(1, false)
    p(once:isPlaying(), once:getTime(), once:getWeight())
    updates(5) p(near(once:getWeight(), 0.5), near(loop:getWeight(), 0.5))
    updates(6) p(once:getWeight(), loop:isPlaying())
    -- Keeping the time: the clip does not start from 0.
    loop:play(true)
    loop:setTime(0.7)
    once:crossfade(1, true)
    p(once:getTime() > 0)
    return unpack(r)
end
