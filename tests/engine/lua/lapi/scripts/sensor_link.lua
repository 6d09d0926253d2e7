-- The sensor link's fixture: two cameras, each with a tracking camera.
scene = Scene.create()
cam = scene:createCamera("cam")
tc = TrackingCamera.create(cam)
other = TrackingCamera.create(scene:createCamera("other"))

function send() TrackingCamera.sendSensorData(tc, 7, {w = 1}) end
function sendPartial() TrackingCamera.sendSensorData(tc, 9, {x = 0.5}) end
function sendOther() TrackingCamera.sendSensorData(tc, 11, 5) end
