-- The file-system table's fixture: directories made and listed by the
-- story, paths that would leave its file system.
-- The fuzz seed of these calls (fuzz/lua_bindings):
--@ FileSystem mkdir str:../../etc/passwd
--@ FileSystem mkdir str:/etc/passwd
--@ FileSystem getFilesInDirectory str:root str: true
--@ FileSystem getFilesInDirectory str:/etc/passwd str: false
--@ FileSystem getFilesInDirectory str:../../etc/passwd str:nan true
function makeTree()
    return FileSystem.mkdir("a/b/c"), FileSystem.mkdir("a/b/c")
end
function list(dir, ext, recursive)
    local names = FileSystem.getFilesInDirectory(dir, ext, recursive)
    local out = {}
    for i, name in ipairs(names) do out[i] = name end
    table.sort(out)
    return #names, table.concat(out, ",")
end
function escapes()
    return FileSystem.mkdir("../x"), FileSystem.mkdir("/tmp/kelvo-escape-x"), FileSystem.mkdir("a/../../x"),
        #FileSystem.getFilesInDirectory("..", "", true), #FileSystem.getFilesInDirectory("/etc", "", false),
        #FileSystem.getFilesInDirectory("a/../..", "", true)
end
function try(f, ...)
    local ok, err = pcall(f, ...)
    return ok and "ok" or err
end
