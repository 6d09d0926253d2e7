#pragma once
// A JVM test that downloads: one test nginx for the suite, and per test the
// HTTP downloader bound and a fresh temporary folder entered as the current
// directory (downloads to relative paths land there). The folder is left and
// removed after the test.

#include "support/jvm.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <string>

namespace kelvo::test {

class HttpJvmTest : public JvmTest {
protected:
    // tempName names the per-test folder (kelvo-<tempName>-XXXXXX).
    explicit HttpJvmTest(const char* tempName) : m_tempName(tempName) {}

    // From the suite's SetUpTestSuite and TearDownTestSuite. False when nginx
    // does not come up; s_nginx->error() tells why.
    static bool startNginx(const NginxServer::Options& options = NginxServer::Options());
    static void stopNginx();

    // A derived SetUp calls this first and returns on a fatal failure; a
    // derived TearDown calls TearDown last.
    void SetUp() override;
    void TearDown() override;

    // Absolute path of the test's folder.
    const std::string& workDir() const { return m_temp.path(); }

    static NginxServer* s_nginx;

private:
    const char* m_tempName;
    TempDir m_temp;
};

} // namespace kelvo::test
