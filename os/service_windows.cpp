#include "os/service.h"

#include <windows.h>

namespace os {

namespace {

// The longest program path a service entry may name.
constexpr DWORD kMaxProgramPath = 1023;

// Where the entry keeps the folder the program works in: the manager starts a service in the system
// folder, and the tracker's vossac.cfg, log folder and state file belong to the folder it was
// installed from, as on every other platform.
constexpr const char kWorkingFolderValue[] = "WorkingDirectory";

// The dispatcher's table, the service main and the control handler take no context: one service per
// process, so its name, work and stop live here. Written before the dispatcher starts.
const char* serviceName = nullptr;
void (*serviceBody)() = nullptr;
void (*stopRequest)() = nullptr;

// Written and reported only by the service thread, so the stopped report follows the last turn.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS serviceStatus{};

std::string parametersKey(const char* name) {
    return std::string("SYSTEM\\CurrentControlSet\\Services\\") + name + "\\Parameters";
}

// The program's own path, in quotes so that a blank in a folder name cannot make the manager start
// another program.
bool quotedProgramPath(std::string& path) {
    char buffer[kMaxProgramPath + 1];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer || n + 2 > kMaxProgramPath) {
        return false;
    }
    path.assign(1, '"');
    path.append(buffer, n).append(1, '"');
    return true;
}

bool currentFolder(std::string& folder) {
    char buffer[kMaxProgramPath + 1];
    DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer) {
        return false;
    }
    folder.assign(buffer, n);
    return true;
}

bool storeWorkingFolder(const char* name, const std::string& folder) {
    return RegSetKeyValueA(HKEY_LOCAL_MACHINE, parametersKey(name).c_str(), kWorkingFolderValue, REG_SZ,
                           folder.c_str(), static_cast<DWORD>(folder.size() + 1)) == ERROR_SUCCESS;
}

void enterWorkingFolder(const char* name) {
    char folder[kMaxProgramPath + 1];
    DWORD size = sizeof folder;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, parametersKey(name).c_str(), kWorkingFolderValue, RRF_RT_REG_SZ,
                     nullptr, folder, &size) == ERROR_SUCCESS) {
        SetCurrentDirectoryA(folder);
    }
}

void reportStatus(DWORD state, DWORD checkPoint, DWORD waitHint) {
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwCheckPoint = checkPoint;
    serviceStatus.dwWaitHint = waitHint;
    SetServiceStatus(statusHandle, &serviceStatus);
}

// Runs on the dispatcher's thread; only the stop control does anything, and the service thread reports it.
void WINAPI serviceControl(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        stopRequest();
    }
}

// Runs on the thread the dispatcher starts for the service.
void WINAPI serviceMain(DWORD, LPSTR*) {
    serviceStatus.dwServiceType = SERVICE_WIN32;
    serviceStatus.dwCurrentState = SERVICE_START_PENDING;
    serviceStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    serviceStatus.dwWin32ExitCode = 0;
    serviceStatus.dwServiceSpecificExitCode = 0;
    serviceStatus.dwCheckPoint = 0;
    serviceStatus.dwWaitHint = 0;
    statusHandle = RegisterServiceCtrlHandlerA(serviceName, serviceControl);
    if (statusHandle == nullptr) {
        return;
    }
    reportStatus(SERVICE_RUNNING, 0, 0);
    enterWorkingFolder(serviceName);
    serviceBody();
    serviceStatus.dwWin32ExitCode = 0;
    reportStatus(SERVICE_STOPPED, 0, 0);
}

// Closes a service manager handle when it leaves scope, so every early return releases it.
struct ServiceHandle {
    SC_HANDLE handle;
    ~ServiceHandle() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
};

}  // namespace

bool installService(const char* name, const char* displayName, const std::string&) {
    std::string program;
    std::string folder;
    if (!quotedProgramPath(program) || !currentFolder(folder)) {
        return false;
    }
    ServiceHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (manager.handle == nullptr) {
        return false;
    }
    ServiceHandle service{CreateServiceA(manager.handle, name, displayName, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr)};
    if (service.handle == nullptr) {
        return false;
    }
    if (!storeWorkingFolder(name, folder)) {
        DeleteService(service.handle);
        return false;
    }
    return true;
}

bool removeService(const char* name) {
    ServiceHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (manager.handle == nullptr) {
        return false;
    }
    SC_HANDLE service = OpenServiceA(manager.handle, name, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        return false;
    }
    bool deleted = DeleteService(service) != 0;
    bool closed = CloseServiceHandle(service) != 0;
    return deleted && closed;
}

void runServiceDispatcher(const char* name, void (*main)(), void (*stop)()) {
    serviceName = name;
    serviceBody = main;
    stopRequest = stop;
    SERVICE_TABLE_ENTRYA table[] = {
        {const_cast<char*>(name), serviceMain},
        {nullptr, nullptr},
    };
    // Fails at once when the process was not started by the service manager.
    StartServiceCtrlDispatcherA(table);
}

void reportServiceRunning() {}

void reportServiceStopping(int graceSeconds) {
    serviceStatus.dwControlsAccepted = 0;
    reportStatus(SERVICE_STOP_PENDING, 1, static_cast<DWORD>(graceSeconds + 5) * 1000);
}

}  // namespace os
