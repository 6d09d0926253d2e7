-- Polling input and sensors as a story does each frame.
--@ Input isKeyDown num:-1
--@ Input isKeyDown num:4294967301 true
--@ Input anyKeyDown
--@ Input anyKeyUp num:0 true
--@ Input isModifierDown num:2147483648
--@ Input getMouseButton num:65535 true
--@ Input getMouseDblClick num:-1
--@ Input getTouch num:-1
--@ Input getTouch num:nan
--@ Input getMousePosition
--@ Sensor setActive num:-1 true
--@ Sensor setActive num:2147483648 true
--@ Sensor isActive num:1e30
--@ Sensor getStatus num:nan
--@ Sensor getSensorFusionOrientation
--@ Sensor setSensorFusionLowpassFilterEnabled true num:nan
--@ Sensor setSensorFusionLowpassFilterCurve num:0 num:1 num:0 num:1 value:Vector2 value:Vector2
--@ Sensor pause
--@ Sensor resume
local down = Input.isKeyDown(5) or Input.isKeyDown(5, true) or Input.isKeyUp(5, true)
local any = Input.anyKeyDown(0) or Input.anyKeyUp(0, true)
local mods = Input.isModifierDown(33) or Input.isModifierUp(1)
local mouse = Input.getMouseButton(0) or Input.getMouseButton(0, true) or Input.getMouseDblClick(0)
local p = Input.getMousePosition()
local d = Input.getMouseDelta()
local wheel = Input.getMouseWheelDelta() + Input.getDeviceRotation()
local moving = Input.isMouseMoving()
for i = 0, Input.getTouchCount() - 1 do
    local t = Input.getTouch(i)
    local _ = t.id + t.position.x + t.delta.y + t.time + t.dt + t.phase + t.tapCount
end
Input.getTouch(-1)
for kind = -1, 12 do
    Sensor.setActive(kind, true)
    Sensor.isActive(kind)
    Sensor.getStatus(kind)
end
Sensor.isActive()
Sensor.setSensorFusionEnabled(false)
Sensor.getSensorFusionEnabled()
local q = Sensor.getSensorFusionOrientation()
Sensor.setSensorFusionLowpassFilterEnabled(false, 0.5)
Sensor.setSensorFusionLowpassFilterEnable(false)
Sensor.setSensorFusionLowpassFilterCurve(0, 1, 0, 1, {x = 0, y = 0}, {x = 1, y = 1})
if type(p.x) ~= "number" or type(d.y) ~= "number" or type(wheel) ~= "number" or q.w == nil
    or down == nil or any == nil or mods == nil or mouse == nil or moving == nil then
    return "failed"
end
return "ok"
