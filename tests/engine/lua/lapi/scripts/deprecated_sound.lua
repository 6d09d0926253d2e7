-- The deprecated emitter and sound classes over a written 1 kHz tone
-- ("story:sounds/tone.wav") and a text file that is no sound
-- ("story:sounds/note.txt").
-- The fuzz seed of this fixture: its calls in the seed writer's text form.
--@ DeprecatedAudioEmitter create
--@ DeprecatedAudioEmitter addSound obj:0 str:music str:story:sounds/tone.wav num:0 num:0 true false
--@ DeprecatedAudioEmitter addSound obj:0 str:note str:story:models/tri num:0 num:0 false false
--@ DeprecatedSound play obj:1
--@ DeprecatedSound setPlayState obj:1 num:1
--@ DeprecatedSound setPlayState obj:1 num:3
--@ DeprecatedSound setSeekPosition obj:1 num:1000
--@ DeprecatedSound setVolumeOverTime obj:1 num:0.5 num:nan
--@ DeprecatedSound setVolumeOverTime obj:1 num:0.5 num:1e30
--@ DeprecatedSound setVolumeOverTime obj:1 num:0.5 num:-1
--@ DeprecatedSound setAmbPan obj:1 value:Quaternion
--@ DeprecatedSound setAmbBinaural obj:1 true
--@ DeprecatedSound setLooping obj:1 false
--@ DeprecatedSound getVolume obj:2
--@ DeprecatedSound setVolume obj:2 num:0.5
--@ DeprecatedSound getPlaybackTime obj:2
--@ DeprecatedAudioEmitter addSound obj:0 str:music str:story:sounds/tone.wav num:0 num:0 false false
--@ DeprecatedSound getVolume obj:1
--@ DeprecatedAudioEmitter removeSound obj:0 str:note
--@ DeprecatedSound getVolume obj:2
--@ Scene create
--@ Scene createVideoCubePlayer obj:4 str:v
--@ VideoCubePlayer setSound obj:5 obj:3
--@ Scene update obj:4
--@ DeprecatedAudioEmitter removeSound obj:0 str:music
--@ Scene update obj:4
--@ VideoCubePlayer setSound obj:5 nil
--@ DeprecatedAudioEmitter setHRTF str:story:missing
--@ DeprecatedAudioEmitter setHRTF obj:0 str:story:missing
--@ DeprecatedAudioEmitter destroy obj:0
--@ DeprecatedSound getVolume obj:3
tone = "story:sounds/tone.wav"

function count(...) return select('#', ...) end

em = DeprecatedAudioEmitter.create()
music = em:addSound("music", tone, 0, 0, true, false)
note = em:addSound("note", "story:sounds/note.txt", 0, 0, false, false)
absent = em:addSound("absent", "story:sounds/absent.wav", 0, 0, false, false)

-- Every getter of a DeprecatedSound, each call's count and values.
getters = { "getDuration", "getNumChannels", "getSeekPosition", "getPlaybackTime", "getPlayState", "getLooping",
    "getVolume", "getPanBalance", "getPan", "getRate", "getMute", "isMuted", "isPlaying", "isPaused" }

function answers(sound)
    local out = {}
    for _, name in ipairs(getters) do
        local values = { sound[name](sound) }
        out[#out + 1] = name .. "=" .. (count(sound[name](sound)) == 0 and "none" or tostring(values[1]))
    end
    return table.concat(out, " ")
end

-- How many getters gave anything at all.
function answered(sound)
    local n = 0
    for _, name in ipairs(getters) do
        n = n + count(sound[name](sound))
    end
    return n
end

function storedFields()
    local before = answers(note)
    note:setVolume(0.5)
    note:setPan(-0.25)
    note:setRate(2)
    note:mute()
    note:setLooping(true)
    return before, answers(note)
end

-- Two sounds under one name: the first goes stale, the second plays.
function replace()
    local first = em:addSound("twice", tone, 0, 0, false, false)
    local second = em:addSound("twice", tone, 0, 0, false, false)
    second:play()
    return answered(first), second:isPlaying(), rawequal(first, second)
end

-- An entry without a sound behind it, removed: its object goes stale.
function removeNoSound()
    local text = em:addSound("text", "story:sounds/note.txt", 0, 0, false, false)
    local before = answered(text)
    em:removeSound("text")
    text:setVolume(0.25)
    return before, answered(text)
end

function removeMissing()
    em:removeSound("nobody")
end

function overTime()
    music:setVolumeOverTime(0.5, 0 / 0)
    local nan = music:getVolume()
    music:setVolumeOverTime(0.25, -1)
    local negative = music:getVolume()
    music:setVolumeOverTime(0.75, 1e30)
    return nan, negative, music:getVolume()
end

function destroyEmitter()
    local other = DeprecatedAudioEmitter.create()
    local a = other:addSound("a", tone, 0, 0, false, false)
    local b = other:addSound("b", "story:sounds/note.txt", 0, 0, false, false)
    other:destroy()
    other:addSound("c", tone, 0, 0, false, false)
    return answered(a), answered(b), count(other:addSound("d", tone, 0, 0, false, false))
end

function badArguments()
    local results = {}
    for _, f in ipairs({
        function() em:addSound("x", tone) end,
        function() music:setVolume() end,
        function() music:setVolume({}) end,
        function() music:setAmbPan(nil) end,
        function() em:removeSound() end,
    }) do
        local ok = pcall(f)
        results[#results + 1] = ok and "ok" or "error"
    end
    music:setAmbPan(7) -- not a table: nothing changes
    return table.concat(results, " ")
end
