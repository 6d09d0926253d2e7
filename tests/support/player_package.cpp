/*
 * Packs the story's main script deflated and the extra files stored, under the names the caller
 * gives, then writes the package to path; a failed write adds a non-fatal test failure with the
 * writer's error and returns false.
 */
#include "support/player_harness.h"

#include "package/package_writer.h"

#include <gtest/gtest.h>

namespace kelvo::test {

bool PlayerHarness::writePackage(const std::string& path, const std::string& appLua,
                                 const std::vector<std::pair<std::string, std::string>>& extra) {
    tools::PackageWriter writer;
    writer.addFile("story/scripts/app.lua", appLua, tools::kStorageDeflate);
    for (const auto& file : extra) {
        writer.addFile(file.first, file.second, tools::kStorageStored);
    }
    std::string error;
    if (!writer.writeFile(path, &error)) {
        ADD_FAILURE() << "package " << path << ": " << error;
        return false;
    }
    return true;
}

} // namespace kelvo::test
