-- A sampler over the three-frame flipbook, and a flipbook animation set.
--@ FlipbookSampler create
--@ FlipbookSampler getExposureFrame obj:0
--@ FlipbookSampler setFlipbook obj:0 str:story:fx/three.kfb
--@ FlipbookSampler setFrame obj:0 num:1
--@ FlipbookSampler setTime obj:0 num:0.25
--@ FlipbookSampler getNumFrames obj:0
--@ FlipbookSampler getAlphaCropping obj:0
--@ FlipbookSampler setLooping obj:0 true
--@ FlipbookSampler startPlayingFrom obj:0 num:2
--@ Scene create
--@ Scene createActor obj:1 str:hero str:story:models/bones
--@ Actor createMaterialInstance obj:2 str:m0
--@ FlipbookSampler setMaterial obj:0 obj:2 str:m0
--@ Transform destroy obj:2
--@ Scene update obj:1
--@ FlipbookSampler setFrame obj:0 num:2
--@ TextureAnimationManager addFlipbook str:a str:story:fx/three.kfb num:0 num:-1 true false
--@ TextureAnimationManager playFlipbook str:story:fx/three.kfb str:a
--@ TextureAnimationManager updateFlipbooks
--@ TextureAnimationManager removeFlipbook nil str:story:fx/three.kfb
--@ FlipbookSampler destroy obj:0
--@ FlipbookSampler setFrame obj:0 num:1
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
