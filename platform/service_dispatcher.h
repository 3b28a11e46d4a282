#pragma once
#include "platform/service_control.h"

#include <string>
#include <vector>

namespace platform {

// The service side of the simulated Service Control Manager (service_control.h).
// A program that the manager started finds KOVA_SCM_SERVICE=<name> in its environment.

using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceHandlerFunction = unsigned (*)(unsigned control, unsigned eventType, void* eventData, void* context);

struct ServiceTableEntry {
    std::string name;
    ServiceMainFunction serviceMain = nullptr;
};

// StartServiceCtrlDispatcher: runs the table's service main on a thread of its own
// (arguments: the service name) and keeps the calling thread as the dispatcher thread,
// which turns SIGTERM into the STOP control and runs the control handler. Returns 0
// once the service has reported STOPPED and its main has returned. Without the marker,
// or when the manager did not start this very process, 1063; 1083 when the table lacks
// the service; 1056 when called twice. A service main that returns without reporting
// STOPPED keeps the dispatcher waiting for a report from another thread, as on Windows,
// unless it never registered a handler (then nothing could report, and it returns).
unsigned startServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

// RegisterServiceCtrlHandlerEx, from the service main. Null with `error` set on failure.
struct ServiceStatusContext;
using ServiceStatusHandle = ServiceStatusContext*;
ServiceStatusHandle registerServiceCtrlHandler(const std::string& name, ServiceHandlerFunction handler,
                                               void* context, unsigned* error = nullptr);

// SetServiceStatus: writes the reported status into the manager's record.
unsigned setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

} // namespace platform
