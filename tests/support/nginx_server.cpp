/*
 * Runs a private nginx on a loopback port, out of a temporary folder that holds its configuration,
 * logs and documents. Starting makes the folder once, then tries free ports: each launch writes
 * the configuration, spawns the master in its own process group and polls until it answers or
 * exits. A positive m_pid means there is a child to signal, and stopping, suspending and resuming
 * act on its whole group. The folder outlives a stop, so documents remain for the next start, and
 * is removed with the object.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvo::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLaunchAttempts = 5;
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopDeadline = std::chrono::seconds(5);

// A file that cannot be opened reads as an empty string, so the logs and the pid file can be
// polled before nginx has created them.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A completed connect is enough; no request is sent.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Returning 0 keeps nftw walking even when an entry could not be removed.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Makes each level in turn: for "/a/b" it makes "/a" and then "/a/b". Levels that exist are
// accepted, and repeated slashes are skipped.
bool makeDirs(const std::string& path) {
    std::string partial;
    std::istringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') {
        partial = "/";
    }
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        partial += part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        partial += '/';
    }
    return true;
}

// True when the master exited; the wait is bounded by deadline.
bool waitForExit(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as exited too.
        if (got == pid || (got < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int pickFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // With port 0 the kernel picks a free port at bind, and getsockname reads it back. The port is
    // released again before nginx binds it, so another process can take it in between; start()
    // answers that by trying another.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

NginxServer::NginxServer() : NginxServer(Options()) {}

NginxServer::NginxServer(const Options& options) : m_options(options) {}

NginxServer::~NginxServer() {
    // The server has to be gone before its folder is deleted, or it could still write there.
    // FTW_DEPTH visits the contents before their directory, so a directory is empty by its turn,
    // and FTW_PHYS does not follow symbolic links.
    stop();
    if (!m_folder.empty()) {
        ::nftw(m_folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

std::string NginxServer::logs() const {
    if (m_folder.empty()) {
        return std::string();
    }
    return readWhole(m_folder + "/early.log") + readWhole(m_folder + "/error.log") +
           readWhole(m_folder + "/nginx.out");
}

bool NginxServer::makeFolder() {
    // A restart keeps the same folder, and with it the documents already written.
    if (!m_folder.empty()) {
        return true;
    }
    // Under /tmp, not TMPDIR: nginx's workers run unprivileged when the tests
    // run as root, and must be able to reach the document root.
    char pattern[] = "/tmp/kelvo-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    // mkdtemp has put the real name in place of the X's. It makes the folder with mode 0700, which
    // the chmod below widens so that the workers can enter.
    m_folder = pattern;
    m_docRoot = m_folder + "/www";
    ::chmod(m_folder.c_str(), 0755);
    if (!makeDirs(m_docRoot) || !makeDirs(m_folder + "/tmp")) {
        m_error = "cannot make the server's folders";
        return false;
    }
    return true;
}

bool NginxServer::writeFile(const std::string& path, const std::string& bytes) const {
    std::string full = m_docRoot + "/" + path;
    size_t slash = full.rfind('/');
    if (slash != std::string::npos && !makeDirs(full.substr(0, slash))) {
        return false;
    }
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows only in
    // this check.
    if (!out) {
        return false;
    }
    return ::chmod(full.c_str(), 0644) == 0;
}

bool NginxServer::writeConfig(int port) const {
    const std::string& d = m_folder;
    std::ofstream out(d + "/nginx.conf", std::ios::trunc);
    // With the daemon mode off the master stays our direct child, so the spawned pid is the one to
    // wait for and signal. The three locations give tests a throttled download, a connection
    // closed without a reply, and a limit of one range per request.
    out << "daemon off;\n"
        << "master_process on;\n"
        << "worker_processes 1;\n"
        << "pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log info;\n"
        << "events { worker_connections 128; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << d << "/tmp/body;\n"
        << "  proxy_temp_path " << d << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/tmp/scgi;\n"
        << "  default_type application/octet-stream;\n"
        << "  sendfile on;\n"
        << "  keepalive_timeout 5;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << ";\n"
        << "    server_name localhost;\n"
        << "    root " << m_docRoot << ";\n"
        << "    location /slow/ { limit_rate " << m_options.slowRate << "; }\n"
        << "    location /drop/ { return 444; }\n"
        << "    location /single/ { max_ranges 1; }\n"
        << "  }\n"
        << "}\n";
    out.close();
    return static_cast<bool>(out);
}

// Returns 1 when the server is up, -1 when the port was taken and another is worth trying, and 0
// for any other failure, with m_error set.
int NginxServer::launch(int port) {
    if (!writeConfig(port)) {
        m_error = "cannot write nginx.conf";
        return 0;
    }
    // Leftovers of an earlier attempt must go: an old "Address already in use" line in a log would
    // make an unrelated exit look like a port clash.
    std::string pidFile = m_folder + "/nginx.pid";
    ::unlink(pidFile.c_str());
    for (const char* log : {"/early.log", "/error.log", "/nginx.out"}) {
        ::unlink((m_folder + log).c_str());
    }
    std::string early = m_folder + "/early.log";
    std::string prefix = m_folder + "/";
    std::string config = m_folder + "/nginx.conf";
    std::string outPath = m_folder + "/nginx.out";
    // The bare name makes the spawn below search PATH instead.
    const char* binary = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    // The -e file takes what nginx logs before it has read error_log from the configuration.
    char* argv[] = {const_cast<char*>(binary),     const_cast<char*>("-e"), const_cast<char*>(early.c_str()),
                    const_cast<char*>("-p"),        const_cast<char*>(prefix.c_str()),
                    const_cast<char*>("-c"),        const_cast<char*>(config.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so descriptor 1 is already open on nginx.out
    // when 2 becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, s);
    }
    // A group of its own, so stop() reaches the workers too; signals as a new
    // process expects them, whatever this (JVM) thread blocks or ignores.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's own pid its group id, which is why a signal to -m_pid reaches
    // master and workers.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = -1;
    int spawned = binary[0] == '/' ? posix_spawn(&pid, binary, &actions, &attr, argv, environ)
                                   : posix_spawnp(&pid, binary, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        // posix_spawn returns the error number itself, so errno is not consulted.
        m_error = std::string("cannot start nginx: ") + std::strerror(spawned);
        return 0;
    }
    m_pid = pid;
    m_port = port;

    // Ready once the pid file names our master (it is written after the
    // listening socket is bound) and the port accepts.
    Clock::time_point deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has just reaped the child and its pid may be reused, so stop() must no
            // longer signal it.
            m_pid = -1;
            std::string log = logs();
            if (log.find("Address already in use") != std::string::npos) {
                return -1;
            }
            m_error = "nginx exited at start:\n" + log;
            return 0;
        }
        std::string written = readWhole(pidFile);
        // A port that accepts could belong to another process, so the pid must match as well. For
        // "4321" and a newline, atoi stops at the newline and gives 4321.
        if (!written.empty() && std::atoi(written.c_str()) == pid && accepts(port)) {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    m_error = "nginx did not accept connections in time:\n" + logs();
    return 0;
}

bool NginxServer::start() {
    if (isRunning()) {
        return true;
    }
    m_error.clear();
    if (!makeFolder()) {
        return false;
    }
    // Only a taken port leads to another round, at most five in all; any other failure ends the
    // start at once.
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        int port = pickFreePort();
        if (port == 0) {
            m_error = "no free port";
            return false;
        }
        int result = launch(port);
        if (result == 1) {
            return true;
        }
        if (result == 0) {
            return false;
        }
    }
    m_error = "every port tried was taken";
    return false;
}

void NginxServer::stop() {
    if (m_pid <= 0) {
        return;
    }
    // A negative pid signals the whole group. SIGCONT goes first because a suspended server would
    // not act on SIGTERM until it is continued.
    pid_t group = m_pid;
    ::kill(-group, SIGCONT);
    ::kill(-group, SIGTERM);
    // The group gets five seconds to end by itself, then SIGKILL and up to five more for the
    // master to be reaped.
    if (!waitForExit(m_pid, Clock::now() + kStopDeadline)) {
        ::kill(-group, SIGKILL);
        waitForExit(m_pid, Clock::now() + kStopDeadline);
    }
    // Workers left behind by a master that died first would keep the port.
    ::kill(-group, SIGKILL);
    m_pid = -1;
}

// The listening socket stays open while the processes are stopped, so the kernel can still
// complete a connection that then gets no answer until resume().
void NginxServer::suspend() {
    if (m_pid > 0) {
        ::kill(-m_pid, SIGSTOP);
    }
}

void NginxServer::resume() {
    if (m_pid > 0) {
        ::kill(-m_pid, SIGCONT);
    }
}

} // namespace kelvo::test
