#pragma once
// An nginx of the test's own on 127.0.0.1, for the suites that download over
// HTTP. Everything it writes (configuration, pid file, logs, temporary paths,
// the document root) lives in a fresh temporary folder that is removed at the
// end. It runs in the foreground as a child in a process group of its own,
// on a free port, and never touches the packaged service or port 80.
//
// The document root serves byte ranges, single and multipart. Under /slow/
// answers are rate-limited; anything under /drop/ closes the connection
// without an answer; under /single/ a request for more than one range gets
// the whole file (200), one range a 206.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kelvo::test {

class NginxServer {
public:
    struct Options {
        // The rate of /slow/ answers, in bytes per second.
        size_t slowRate = 128 * 1024;
    };

    NginxServer();
    explicit NginxServer(const Options& options);
    ~NginxServer();

    // Writes the configuration and starts nginx, retrying with another port
    // when the one picked is taken meanwhile; waits (bounded) until it accepts
    // connections. False with the reason in error().
    bool start();
    // SIGTERM to the group, a bounded wait, then SIGKILL; waits for the master.
    void stop();
    // Freezes and thaws every process of the group: connections are then
    // accepted by the kernel but never answered.
    void suspend();
    void resume();

    bool isRunning() const { return m_pid > 0; }
    int port() const { return m_port; }
    // Absolute path of the document root.
    const std::string& docRoot() const { return m_docRoot; }
    // "http://127.0.0.1:PORT/" followed by path (without a leading '/').
    std::string url(const std::string& path) const;
    const std::string& error() const { return m_error; }
    // The error logs, for a failing test's message.
    std::string logs() const;

    // Writes a file below the document root (making its directories), readable
    // by nginx's workers. path is relative to the root.
    bool writeFile(const std::string& path, const std::string& bytes) const;

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

private:
    bool makeFolder();
    bool writeConfig(int port) const;
    // 1 running, 0 failed, -1 the port was taken.
    int launch(int port);

    Options m_options;
    std::string m_folder;
    std::string m_docRoot;
    std::string m_error;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A free TCP port on 127.0.0.1 (bound to 0 and read back), or 0.
int pickFreePort();

} // namespace kelvo::test
