-- The platform tables and the analytics calls a story of another platform makes.
local answers = {
    Query.getPss(), Calendar.getTimeZone(), Calendar.getTimeZoneExact(), Calendar.getWallClockTime(),
    Calendar.getDateDifferenceInDays(1, 2, 3), JavaAudio.getStreamVolume(3), JavaAudio.getHeadsetState(),
    JavaAudio.getMode(), PowerUtils.getDeviceChargeStatus(), PowerUtils.getBatteryLevel(),
    WifiUtils.getWifiState(),
}
local date = Calendar.getDate()
local time = Calendar.getLocalTime()
Calendar.getGMTTime()
Avatar.getUniqueId()
Avatar.getByeByeDontShowAgainPreference()
Avatar.setOverlayFrame(0, 0, 1, 1)
PlatformUtils.getLocale()
PlatformUtils.isKeyguardLocked()
PlatformUtils.viewUrl("http://example.invalid/")
PowerUtils.isScreenOn()
Scheduler.schedule(true, false, 1, true, 2, 3)
Scheduler.requestFrame()
WifiUtils.getAccessPoints()
Rpc.sendCommand("a", "b")
Rpc.sendStateChanged("a", "b", "c")
Analytics.getDefaultUID()
Analytics.initialize()
Analytics.setVersionString("1")
Analytics.sendEvent("e")
local padded = Analytics.convertIntToZeroPaddedInt(42, 5) .. Analytics.convertIntToZeroPaddedInt(-42, 4)
if #answers ~= 11 or date.day ~= 0 or time.hour ~= 0 or padded ~= "000420042" then
    return "failed"
end
return "ok"
