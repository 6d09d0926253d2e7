-- The System, Time, FPS, Log, Memory and HitchProfiler tables a story calls
-- without engine content.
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
