-- AudioManager bindings over a written 1 kHz tone ("story:sounds/tone.wav"),
-- a text file that is no sound ("story:sounds/note.txt") and an HRTF data
-- file ("story:head.hrtf"). The emitters and sounds are plain Objects.
-- The fuzz seed of this fixture: its calls in the seed writer's text form.
--@ AudioManager addEmitter num:0 false
--@ AudioManager addEmitter num:1 false
--@ AudioManager addSound str:story:sounds/tone.wav num:0 num:0 false
--@ AudioManager addSound str:story:missing num:0 num:0 false
--@ AudioManager addEmitter num:5 false
--@ AudioManager setSoundTag obj:2 str:music
--@ AudioManager getSoundTag obj:2
--@ AudioManager setEmitterTag obj:0 str:%s%n
--@ AudioManager playSound obj:2 obj:0
--@ AudioManager setSoundPan obj:2 num:-1 num:0
--@ AudioManager setSoundVolume obj:2 num:0.5 num:1000
--@ AudioManager setSoundVolume obj:2 num:nan num:-1
--@ AudioManager getSoundTimePosition obj:2
--@ AudioManager getSoundIsPlaying obj:2
--@ AudioManager setEmitterPosition obj:1 value:Vector3
--@ AudioManager setEmitterRotation obj:1 value:Quaternion
--@ AudioManager setEmitterRotation obj:1 num:5
--@ AudioManager setEmitterEffectParameter obj:1 num:0 num:9 num:3
--@ AudioManager setEffectParameter obj:1 num:0 num:9 num:1000
--@ AudioManager setEmitterEffectParameter obj:1 num:0 num:0 num:1
--@ AudioManager getEmitterObject obj:0
--@ AudioManager getEmitterObject obj:2
--@ AudioManager playSound obj:2 nil nil num:0.5
--@ AudioManager playSound obj:2 obj:1 obj:2 num:2
--@ AudioManager setSoundQuantization obj:2 num:0.5 num:1e30
--@ AudioManager setSoundTimePosition obj:2 num:1000
--@ AudioManager setSoundLoops obj:2 true
--@ AudioManager stopSound obj:2
--@ AudioManager setListenerPosition value:Vector3
--@ AudioManager setListenerRotation value:Quaternion
--@ AudioManager setMasterVolume num:0
--@ AudioManager setMasterVolume num:1
--@ AudioManager pause
--@ AudioManager resume
--@ AudioManager setHRTF str:story:missing
--@ AudioManager prerollSound obj:2
--@ AudioManager removeSound obj:2
--@ AudioManager destroyEmitter obj:0
--@ AudioManager getSoundTag obj:2
--@ AudioManager getEmitterObject obj:0
tone = "story:sounds/tone.wav"

-- How many values a call gave.
function count(...) return select('#', ...) end

scene = Scene.create()
e2d = AudioManager.addEmitter(0, false)
e3d = AudioManager.addEmitter(1, false)
none = AudioManager.addEmitter(5, false)
s = AudioManager.addSound(tone, 0, 0, false)
noSound = AudioManager.addSound("story:sounds/note.txt", 0, 0, false)
missing = AudioManager.addSound("story:sounds/absent.wav", 0, 0, false)

function kinds()
    local object = getmetatable(s).__index == Object and getmetatable(e2d) == getmetatable(s)
    return object, none == nil, noSound == nil, missing == nil, count(AudioManager.addEmitter(-1, true))
end

function tags()
    AudioManager.setSoundTag(s, "music")
    AudioManager.setEmitterTag(e2d, "left speaker")
    -- Objects of the wrong kind resolve to nothing.
    AudioManager.setSoundTag(e2d, "wrong")
    AudioManager.setSoundTag(scene, "wrong")
    return AudioManager.getSoundTag(s), count(AudioManager.getSoundTag(e2d)), count(AudioManager.getSoundTag(scene)),
        count(AudioManager.getSoundTag(nil)), AudioManager.getEmitterObject(s), count(AudioManager.prerollSound(s))
end

function playThrough(emitter)
    AudioManager.playSound(s, emitter)
end

function playAlone()
    AudioManager.playSound(s, nil, nil, 0.5)
end

function panLeft()
    AudioManager.setSoundPan(s, -1, 0)
    return AudioManager.getSoundPan(s)
end

function position()
    return AudioManager.getSoundTimePosition(s), AudioManager.getSoundIsPlaying(s)
end

function stop()
    AudioManager.stopSound(s)
    return AudioManager.getSoundTimePosition(s), AudioManager.getSoundIsPlaying(s)
end

-- The two effect-parameter numberings on the 3-D emitter's first effect,
-- and the same through objects of the wrong kind.
function effects()
    AudioManager.setEmitterEffectParameter(e3d, 0, 9, 7)
    AudioManager.setEffectParameter(e3d, 0, 9, 3000)
    AudioManager.setEffectParameter(s, 0, 10, 0.5)
    AudioManager.setEffectParameter(scene, 0, 10, 0.5)
    AudioManager.setEmitterEffectParameter(e3d, 0, 7, 1) -- wraps: refused
end

function emitterIds()
    local other = AudioManager.addEmitter(2, false)
    return AudioManager.getEmitterObject(e2d), AudioManager.getEmitterObject(other)
end

function destroyAndRemove()
    local e = AudioManager.addEmitter(0, false)
    local t = AudioManager.addSound(tone, 0, 1000, false)
    AudioManager.destroyEmitter(e)
    AudioManager.removeSound(t)
    -- Stale now: nothing acts and getters give nothing.
    AudioManager.destroyEmitter(e)
    AudioManager.removeSound(t)
    AudioManager.playSound(t, e)
    return AudioManager.getEmitterObject(e), count(AudioManager.getSoundTag(t)), count(AudioManager.getSoundVolume(t)),
        count(AudioManager.getSoundIsPlaying(t)), count(AudioManager.getSoundPan(t)),
        count(AudioManager.getSoundTimePosition(t))
end

function badArguments()
    local results = {}
    for _, f in ipairs({
        function() AudioManager.setEmitterPosition(e2d) end,
        function() AudioManager.setSoundVolume(s, "loud", 0) end,
        function() AudioManager.setListenerRotation(nil) end,
        function() AudioManager.playSound() end,
        function() AudioManager.addSound() end,
    }) do
        local ok, message = pcall(f)
        results[#results + 1] = ok and "ok" or "error"
    end
    -- A rotation that is not a table is read and changes nothing.
    AudioManager.setListenerRotation(5)
    AudioManager.setEmitterRotation(e2d, "x")
    return table.concat(results, " ")
end
