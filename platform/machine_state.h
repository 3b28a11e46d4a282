#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// The simulated Windows machine: one JSON file, <system drive>/Windows/machine.json,
// read and written under a file lock with an atomic replace on every call, so that
// tests and people can seed and inspect it. Top-level sections: services, users,
// localGroups, shares, sessions, openFiles, server, lsaRights, folderAcls, registry,
// firewall, certStores, power, proxy, elevatedLaunches, and failures (operation ->
// Windows error code).
class MachineState {
public:
    static std::string filePath();

    // Where the layer's ERROR lines go (it has no log of its own): standard error unless a
    // program routes them into its log. Set once at start-up, before other threads run.
    using ErrorReporter = void (*)(const std::string& line);
    static void setErrorReporter(ErrorReporter reporter);
    static void reportError(const std::string& line);
    // Gives a damaged file a second name "<path>.bad-<stamp>", so that it can be replaced while
    // its bytes stay for a person to look at; that name, or empty when it could not be made.
    static std::string linkAside(const std::string& path);

    // Every write keeps "machine.json.prev", a copy of its own written whole before either file
    // takes its place; a missing or damaged machine.json comes back from it.
    // The whole state (the previous copy's while the file is missing or damaged); an empty
    // object when neither can be read.
    static nlohmann::json read();
    // The same, shared and read-only: a file unchanged since it was last parsed is not parsed again.
    static std::shared_ptr<const nlohmann::json> snapshot();
    // How many times the file was parsed for reading, for tests that count what an operation costs.
    static long parseCount();
    // How many times an update wrote the file, for the same tests.
    static long writeCount();

    // Runs `change` on the state under an exclusive lock; when it returns true the
    // state is written back (temporary file, fsync, rename). A file that exists but is
    // empty, does not parse or holds a section of another kind (or an account without a name) is
    // first kept aside as "machine.json.bad-<stamp>" with an
    // ERROR line; then, as for a missing file, a good previous copy stands in (with an ERROR
    // line). False with an error text when the file cannot be locked, kept aside or written.
    static bool update(const std::function<bool(nlohmann::json&)>& change,
                       std::string* error = nullptr);
    // The Windows code of the calling thread's last failed update: ERROR_DISK_FULL when the
    // disk was full, ERROR_WRITE_PROTECT on a read-only one, ERROR_ACCESS_DENIED otherwise.
    static unsigned updateFailure();
    // An update that changes nothing: a missing or damaged file is put back from its previous
    // copy now, with its ERROR lines (a program calls it once its log is ready).
    static bool settle(std::string* error = nullptr);
    // The file or its previous copy is there (a machine that never had state has neither).
    static bool onDisk();
    // Removes the temporaries a killed writer left beside the file and its copy; the paths removed.
    static std::vector<std::string> removeWriteLeftovers();

    // The Windows error code injected for an operation name, 0 when none.
    static unsigned injectedFailure(const std::string& operation);
    // The code injected for the operation on one object ("NetShareAdd:public") first, then
    // for the operation as a whole.
    static unsigned injectedFailureFor(const std::string& operation, const std::string& object);

    // Counts one successful call in the state's `callCounts` under "operation:object"
    // (the operation alone when the object is empty), so tests see what was redone.
    static void countCall(nlohmann::json& state, const std::string& operation, const std::string& object);

    // Everything runs as root here; KOVA_ELEVATED=0 makes elevated calls fail with 5.
    static bool isElevated();
};

} // namespace platform
