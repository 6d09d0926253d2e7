-- The System, Time, FPS, Log, Memory and HitchProfiler tables a story calls
-- without engine content.
--@ Time raw
--@ Time rawElapsedMilliseconds num:0 num:4294967301
--@ Time rawElapsedSeconds
--@ Time dt
--@ Time string
--@ Time pause
--@ Time step
--@ Time isPaused
--@ Time resume
--@ Time setTimeScale num:2
--@ Time setFixedTimeStep num:1e30
--@ Time setFixedTimeStep num:nan
--@ Time getFixedTimeStep
--@ Time setErrorTime num:-inf
--@ Time getErrorTime
--@ Time setErrorCorrectParams true num:0.25
--@ Time getErrorCorrectParams
--@ FPS string
--@ System versionString
--@ System handleToString
--@ System handleToString nil
--@ System loadInternalModule str:../../etc/passwd
--@ System loadInternalModule str:/etc/passwd
--@ System exists str:story:missing
--@ System createResourceGroup str:a
--@ ResourceGroup addResource obj:0 str:TextureResource str:story:missing
--@ ResourceGroup getCount obj:0
--@ ResourceGroup status obj:0
--@ ResourceGroup prefetch obj:0
--@ ResourceGroup destroy obj:0
--@ ResourceGroup destroy obj:0
--@ System gc num:0
--@ System getEnv str:%s%n
--@ System exit str:%s%n
--@ Log fatal str:%s%n
--@ Log error
--@ Memory peakBytesAllocated
--@ Memory getLuaAllocatedBytes
--@ HitchProfiler addSample
--@ DisplayDevice getType
--@ DisplayDevice getSensorRotation
--@ DisplayDevice setFovScalar num:nan
--@ DisplayDevice setSplashPath str:%s%n
local t0 = Time.raw()
local dt = Time.dt()
local total = Time.seconds() + Time.milliseconds()
local text = Time.string()
Time.setTimeScale(1)
Time.setFixedTimeStep(0)
Time.setErrorTime(0)
Time.setErrorCorrectParams(true, 0.1)
local params = Time.getErrorCorrectParams()
local elapsed = Time.rawElapsedMilliseconds(t0, Time.raw()) + Time.rawElapsedSeconds(t0, Time.raw())
local fps = FPS.string() .. FPS.min() .. FPS.max() .. FPS.average() .. FPS.rawMS() .. FPS.rawFPS()
local version = System.versionString() .. System.majorNumberString() .. System.minorNumberString()
    .. System.buildNumberString() .. System.patchNumberString()
local device = System.deviceString() .. System.modelString()
local handle = System.handleToString(t0)
local module = System.loadInternalModule("../outside")
System.getEnv("PATH")
System.enableOverlayManger(false)
System.benchmarkMethodSend(1)
Log.error("e")
Log.warning("w")
Log.message("m")
local memory = Memory.totalBytesAllocated() + Memory.getLuaAllocatedBytes()
Memory.peakBytesAllocated()
HitchProfiler.sampleTime()
HitchProfiler.addSample()
HitchProfiler.resetFrameCounter()
if type(dt) ~= "number" or type(total) ~= "number" or type(text) ~= "string" or params.rate == nil
    or type(elapsed) ~= "number" or type(fps) ~= "string" or type(version) ~= "string"
    or type(device) ~= "string" or type(handle) ~= "string" or module ~= nil or memory ~= 0 then
    return "failed"
end
return "ok"
