-- Polling input and sensors as a story does each frame.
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
