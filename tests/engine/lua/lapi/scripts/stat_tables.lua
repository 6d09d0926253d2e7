-- Statistics made, set, read, found and destroyed by a story.
--@ Stat create str:a num:3 false
--@ Stat set obj:0 num:2147483648
--@ Stat set obj:0 num:inf
--@ Stat set obj:0 num:-2147483648
--@ Stat set obj:0 str:1e309
--@ Stat set obj:0 true
--@ Stat get obj:0
--@ Stat find str:A
--@ Stat create str:b num:1 true
--@ Stat destroy obj:0
--@ Stat get obj:0
--@ StatLogger create str:take.csv value:Vector2 num:1000
--@ StatLogger create str:../../etc/passwd value:Vector2 num:0
--@ StatLogger create str:take.csv str:a num:0
--@ StatLogger destroy obj:1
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
