-- A sampler over the three-frame flipbook, and a flipbook animation set.
fs = FlipbookSampler.create()
fresh = { fs:getExposureFrame(), fs:getNumFrames() }
fs:setFlipbook("story:fx/three.kfb")
frames = fs:getNumFrames()
fs:setFrame(1)
exposed = fs:getExposureFrame()
fs:setTime(0)
fs:setTime(1 / 12)
timed = fs:getExposureFrame()
crop = fs:getAlphaCropping()
setId, nameId, clip = TextureAnimationManager.addFlipbook("spin", "story:fx/three.kfb", 0, -1, true, false)
TextureAnimationManager.playFlipbook("story:fx/three.kfb", "spin")
TextureAnimationManager.updateFlipbooks()
