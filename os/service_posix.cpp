#include "os/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace os {

namespace {

// The longest program path a unit may name, as the service controller's entry allows.
constexpr std::size_t kMaxProgramPath = 1023;

std::string unitFolder() {
    const char* folder = std::getenv("VOSSAD_UNIT_DIR");
    return folder != nullptr && *folder != '\0' ? folder : "/etc/systemd/system";
}

std::string unitPath(const char* name) { return unitFolder() + "/" + name + ".service"; }

// systemd expands "%" specifiers in every value; a literal percent is written twice.
std::string escapeSpecifiers(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

// ExecStart and ReadWritePaths split on blanks and read escapes, so a path goes in double quotes.
std::string quotedPath(std::string_view path) {
    std::string out = "\"";
    for (char c : escapeSpecifiers(path)) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

bool readRealPaths(std::string& program, std::string& folder) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return false;
    }
    program.assign(buffer, static_cast<std::size_t>(n));
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        return false;
    }
    folder = buffer;
    // A line break would end the unit's line and let the path write further settings.
    return program.size() <= kMaxProgramPath && folder.size() <= kMaxProgramPath &&
           program.find('\n') == std::string::npos && folder.find('\n') == std::string::npos;
}

// A tracker parses untrusted input from the network, so its unit keeps it to what it needs: write
// access to the working folder only (vossac.cfg, log/, state file, an SQLite database), TCP and local
// sockets (clients, PostgreSQL, syslog, the notify socket), and the system calls of an ordinary
// service. Of root's rights it keeps a port below 1024 and file permissions, so that a working folder
// another account owns works as it did. docs/operating.md tells how to widen it.
constexpr const char* kSandbox =
    "LimitNOFILE=65536\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateIPC=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "KeyringMode=private\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RemoveIPC=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n";

std::string unitText(const char* displayName, const std::string& program, const std::string& folder) {
    return std::string("[Unit]\n") + "Description=" + displayName + "\n" +
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" + quotedPath(program) + "\n" +
           "WorkingDirectory=" + escapeSpecifiers(folder) + "\n" +
           "User=root\n"
           // A crash brings the tracker back after a pause; a stop or a clean end does not.
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "ReadWritePaths=" + quotedPath(folder) + "\n" + kSandbox;
}

// Tells a running systemd that a unit file changed; where systemd is not the init, nothing to do.
void reloadServiceManager() {
    struct stat info{};
    if (stat("/run/systemd/system", &info) != 0) {
        return;
    }
    const char* argv[] = {"systemctl", "daemon-reload", nullptr};
    pid_t child;
    if (posix_spawnp(&child, "systemctl", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int status;
        waitpid(child, &status, 0);
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A status report to the service manager: one datagram to $NOTIFY_SOCKET.
void notifyServiceManager(const char* state) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || (address[0] != '/' && address[0] != '@')) {
        return;
    }
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::size_t length = std::strlen(address);
    if (length >= sizeof target.sun_path) {
        return;
    }
    std::memcpy(target.sun_path, address, length);
    if (target.sun_path[0] == '@') {
        target.sun_path[0] = '\0';  // the abstract namespace
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

pthread_t dispatcherThread;
// Set once the service main has finished, so that the dispatcher tells its SIGUSR1 from one sent by
// anybody else, which must change nothing.
std::atomic<bool> serviceEnded{false};
void (*serviceBody)() = nullptr;

// The service thread: runs the service main (which reports running once the tracker answers and the
// stop after its last turn, so no turn, a state-file save included, is cut short), then wakes the
// dispatcher.
void* serviceThread(void*) {
    serviceBody();
    serviceEnded = true;
    pthread_kill(dispatcherThread, SIGUSR1);
    return nullptr;
}

}  // namespace

bool installService(const char* name, const char* displayName, const std::string&) {
    std::string program;
    std::string folder;
    if (!readRealPaths(program, folder)) {
        return false;
    }
    int fd = open(unitPath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool written = writeAll(fd, unitText(displayName, program, folder));
    if (close(fd) != 0 || !written) {
        unlink(unitPath(name).c_str());
        return false;
    }
    reloadServiceManager();
    return true;
}

bool removeService(const char* name) {
    if (unlink(unitPath(name).c_str()) != 0) {
        return false;
    }
    reloadServiceManager();
    return true;
}

void runServiceDispatcher(const char*, void (*serviceMain)(), void (*stop)()) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) {
        return;  // not started by the service manager
    }
    // Block the controls before the service thread starts, so it inherits the mask and only this
    // thread receives them.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    dispatcherThread = pthread_self();
    serviceBody = serviceMain;
    pthread_t service;
    if (pthread_create(&service, nullptr, serviceThread, nullptr) != 0) {
        return;
    }
    for (;;) {
        int control = 0;
        if (sigwait(&controls, &control) != 0) {
            continue;
        }
        if (control == SIGTERM) {
            stop();
        } else if (control == SIGUSR1 && serviceEnded) {
            break;  // the service main has reported the stop
        }
    }
    pthread_join(service, nullptr);
}

void reportServiceRunning() { notifyServiceManager("READY=1"); }

void reportServiceStopping(int) { notifyServiceManager("STOPPING=1"); }

}  // namespace os
