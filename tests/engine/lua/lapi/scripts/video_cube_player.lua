-- VideoCubePlayer bindings on the equirectangular video node a scene makes;
-- the platform's video player is the recording stand-in.
-- Lines starting "--@" are the fixture's call sequence for the fuzz seeds.
--@ Scene create
--@ Scene createVideoCubePlayer obj:0 str:sky
--@ VideoCubePlayer setVideo obj:1 str:story:videos/a.mp4 str:video/mp4
--@ VideoCubePlayer setVideo obj:1 str:../../etc/passwd str:video/mp4
--@ VideoCubePlayer setQualityLevel obj:1 num:3
--@ VideoCubePlayer getQualityLevel obj:1
--@ VideoCubePlayer setCamera obj:1 obj:0
--@ VideoCubePlayer setColor obj:1 value:Vector4
--@ VideoCubePlayer getColor obj:1
--@ VideoCubePlayer setLooping obj:1 true
--@ VideoCubePlayer play obj:1
--@ VideoCubePlayer isPlaying obj:1
--@ VideoCubePlayer pause obj:1
--@ VideoCubePlayer isPaused obj:1
--@ VideoCubePlayer getFrame obj:1
--@ VideoCubePlayer stop obj:1
--@ VideoCubePlayer close obj:1
--@ VideoCubePlayer destroy obj:1
--@ VideoCubePlayer isPlaying obj:1
--@ Scene update obj:0
scene = Scene.create()
player = scene:createVideoCubePlayer("sky")

function count(...) return select('#', ...) end

-- The tiled cube player's methods: no node of that kind exists, so the
-- setters change nothing and the getters give nothing.
function tiled()
    player:setQualityLevel(3)
    player:setDebugMode(2)
    player:setCamera(nil)
    player:setMaterial(nil)
    player:setDebugTimeline(true)
    player:setAdaptiveQuality(true)
    player:prefetch(4)
    return count(player:getQualityLevel()), count(player:getDebugMode()), player.setPosition == nil,
        player:getFrame()
end

function colours()
    player:setColor({x = 0.5, y = 0.25, z = 1, w = 0.75})
    local c = player:getColor()
    player:setColor({y = 1})
    local d = player:getColor()
    return c.x, c.y, c.z, c.w, d.x, d.y, getmetatable(c) == Vector4, (pcall(player.setColor, player, 5))
end

function playback()
    player:setVideo("story:videos/a.mp4", "video/mp4")
    player:setVideo("story:../../etc/passwd", "video/mp4")
    local short = pcall(player.setVideo, player, "story:videos/b.mp4")
    player:setLooping(true)
    player:play()
    local playing = player:isPlaying()
    player:pause()
    return short, playing, player:isPaused()
end

-- Only the handle goes: the node plays on in its scene.
function destroyed()
    player:play()
    player:destroy()
    return count(player:isPlaying()), count(player:getColor()), scene:find("sky") ~= nil
end
