-- The platform tables and the analytics calls a story of another platform makes.
--@ Analytics convertIntToZeroPaddedInt num:-2147483648 num:65535
--@ Analytics convertIntToZeroPaddedInt num:42 num:-1
--@ Analytics convertIntToZeroPaddedInt num:42 num:2147483648
--@ Analytics convertIntToZeroPaddedInt num:42 num:nan
--@ Analytics start str:a
--@ Analytics sendDatapoint str:%s%n
--@ Analytics setFsmState str:a str:b true
--@ Analytics setState str:%s%n
--@ Analytics stop
--@ StoryManager getFSM str:root
--@ StoryManager sendEvent str:STORY_STATE_FIN str:%s%n
--@ StoryManager canPrefetchState str:chapter:one
--@ StoryFSM getName forged:StoryFSM:65537
--@ StoryFSM setState forged:StoryFSM:65537 str:a
--@ StoryFSM destroy forged:StoryFSM:65537
--@ Rpc sendCommand str:a str:b
--@ Calendar getDateDifferenceInDays num:1 num:2 num:3
--@ Scheduler schedule true false num:1 true num:2 num:3
--@ JavaAudio getStreamVolume num:3
--@ WifiUtils getWifiState
--@ Avatar getUniqueId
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
