-- Statistics made, set, read, found and destroyed by a story.
local s = Stat.create("story::score", 0, false)
for _, v in ipairs({3.0, 3.5, "12", "text", 3e9, 1/0, -2147483648}) do
    Stat.set(s, v)
    Stat.get(s)
end
Stat.set(s, true)
local f = Stat.create("story::perFrame", 1, true)
Stat.set(f, 2)
if Stat.get(f) ~= 2 or Stat.find("STORY::SCORE") ~= s then
    return "failed"
end
Stat.destroy(f)
Stat.destroy(s)
if Stat.get(s) ~= nil then
    return "failed"
end
return "ok"
