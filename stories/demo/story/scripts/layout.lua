-- Every number the demo and its checks share. Plain "name = number" and
-- "name = { numbers }" lines only: the end-to-end check reads this file too.
-- Positions are in metres, the camera at the origin looking along -Z.
return {

    fov = 60,                              -- degrees, spanning the window's height
    near = 0.1,
    far = 100,

    idleClear = { 0.2, 0.3, 0.5 },         -- the main view's clear colour before the touch
    litClear = { 0.6, 0.5, 0.2 },          -- and once the story is lit
    tint = { 0.9, 0.8, 1.0 },              -- the image node multiplies the picture by this

    barRoot = { -1.6, -0.9, -4 },          -- where the bar's first bone sits
    barBone = 0.6,                         -- length of each of its two bones, along +X
    barWidth = 0.16,
    barColor = { 0.9, 0.5, 0.1 },
    bendKeys = { 0, 0.25, 0.5, 1.5, 2 },   -- seconds of the looping clip
    bendAngles = { 0, 0, 60, 60, 0 },      -- degrees of the second bone about +Z at those times

    emitterPlace = { 0.8, -1.2, -4 },
    emitterStart = 0.5,                    -- seconds of story time before it is switched on
    particleSpeed = 0.5,                   -- metres a second, straight up
    particleLife = 1.4,                    -- seconds
    particleSize = 0.05,                   -- half the side of a particle
    particleColor = { 1.0, 1.0, 0.3 },

    quadCentre = { -0.4, 0.9, -4 },
    quadHalf = 0.35,
    flipbookRate = 2,                      -- frames a second, four frames, looping
    flipbookColors = { 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0 },

    orbitRadius = 2,                       -- the tone's path around the listener
    orbitPeriod = 4,                       -- seconds a turn, starting ahead, left first

}
