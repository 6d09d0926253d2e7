-- A deprecated sound as the host's subtitles see it, and as the clock of a
-- 360-degree video node ("story:videos/a.mp4" on the recording player).
tone = "story:sounds/tone.wav"

em = DeprecatedAudioEmitter.create()
scene = Scene.create()
player = scene:createVideoCubePlayer("video")

function subtitleSequence(name)
    local voice = em:addSound(name, tone, 0, 0, true, false)
    voice:setPlayState(2)
    voice:setPlayState(1)
    voice:setSeekPosition(1500)
    voice:setLooping(true)
    voice:setPlayState(3)
    voice:play()
    em:removeSound(name)
    em:removeSound("nobody")
end

function followTrack()
    track = em:addSound("track", tone, 0, 0, false, false)
    player:setVideo("story:videos/a.mp4", "video/mp4")
    player:play()
    track:play()
    player:setSound(track)
end

-- The story updates its scene every frame, as stories do.
Application = {}
function Application.onInitialize() return true end
function Application.onUpdate() scene:update() end
