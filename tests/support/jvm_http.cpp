/*
 * Keeps one nginx for the whole suite in a static pointer, while each test binds the downloader
 * and enters its own folder on top of the JVM set-up.
 */
#include "support/jvm_http.h"

#include "platform/android/http_downloader.h"

namespace kelvo::test {

NginxServer* HttpJvmTest::s_nginx = nullptr;

bool HttpJvmTest::startNginx(const NginxServer::Options& options) {
    delete s_nginx;
    s_nginx = new NginxServer(options);
    return s_nginx->start();
}

void HttpJvmTest::stopNginx() {
    delete s_nginx;
    s_nginx = nullptr;
}

void HttpJvmTest::SetUp() {
    JvmTest::SetUp();
    ASSERT_TRUE(bindHttpDownloader(env()));
    ASSERT_TRUE(m_temp.enter(m_tempName));
}

void HttpJvmTest::TearDown() {
    // The folder is left before the base class makes its closing checks.
    m_temp.leave();
    JvmTest::TearDown();
}

} // namespace kelvo::test
