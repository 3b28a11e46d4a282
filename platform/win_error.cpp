/*
 * Turns Windows error numbers into the English text a user would see, from one fixed table held in
 * memory. Both public functions look the code up in that table through messages(): one reports
 * whether an entry exists, the other returns its text or builds a fallback from the number.
 * Nothing here asks the operating system, so the same code gives the same text on any platform.
 * The table is read only after it is built, and there is no set-up call to make first.
 */
#include "platform/win_error.h"

#include <map>

namespace platform {

namespace {

// Hands out the one table by reference, so lookups copy nothing. As a function-local static it is
// built on the first call, which keeps it usable even from another file's static initialisers.
const std::map<unsigned, std::string>& messages()
{
    // The keys are WinError values converted to plain unsigned, so a caller can look up any
    // number. If a code is listed twice the map silently keeps the first entry, so change a text
    // in place instead of adding a second line.
    static const std::map<unsigned, std::string> kMessages = {
        {kErrorSuccess, "The operation completed successfully."},
        {kErrorFileNotFound, "The system cannot find the file specified."},
        {kErrorAccessDenied, "Access is denied."},
        {kErrorInvalidHandle, "The handle is invalid."},
        {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
        {kErrorWriteProtect, "The media is write protected."},
        {kErrorDiskFull, "There is not enough space on the disk."},
        {kErrorInvalidParameter, "The parameter is incorrect."},
        {kErrorCallNotImplemented, "This function is not supported on this system."},
        {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
        {kErrorBadExeFormat, "%1 is not a valid Win32 application."},
        {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
        {kErrorDependentServicesRunning, "A stop control has been sent to a service that other running services are dependent on."},
        {kErrorInvalidServiceControl, "The requested control is not valid for this service."},
        {kErrorServiceRequestTimeout, "The service did not respond to the start or control request in a timely fashion."},
        {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
        {kErrorServiceDisabled, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
        {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
        {kErrorServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
        {kErrorServiceNotActive, "The service has not been started."},
        {kErrorFailedServiceControllerConnect, "The service process could not connect to the service controller."},
        {kErrorServiceSpecificError, "The service has returned a service-specific error code."},
        {kErrorProcessAborted, "The process terminated unexpectedly."},
        {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
        {kErrorServiceExists, "The specified service already exists."},
        {kErrorServiceNotInExe, "The executable program that this service is configured to run in does not implement the service."},
        {kErrorMoreData, "More data is available."},
        {kErrorNoneMapped, "No mapping between account names and security IDs was done."},
        {kErrorNoSuchMember, "A new member could not be added to or removed from the local group because the member does not exist."},
        {kErrorNoSuchAlias, "The specified local group does not exist."},
        {kErrorMemberNotInAlias, "The specified account name is not a member of the group."},
        {kErrorMemberInAlias, "The specified account name is already a member of the group."},
        {kErrorAliasExists, "The specified local group already exists."},
        {kErrorUserExists, "The specified account already exists."},
        {kErrorNoSuchUser, "The specified account does not exist."},
        {kErrorGroupExists, "The specified group already exists."},
        {kErrorNoSuchGroup, "The specified group does not exist."},
        {kNerrBadUsername, "The specified username is invalid."},
        {kNerrGroupNotFound, "The group name could not be found."},
        {kNerrUserNotFound, "The user name could not be found."},
        {kNerrGroupExists, "The group already exists."},
        {kNerrUserExists, "The account already exists."},
        {kNerrPasswordTooShort, "The password does not meet the password policy requirements. Check the minimum password length, password complexity and password history requirements."},
        {kNerrNetNameNotFound, "This shared resource does not exist."},
        {kNerrDuplicateShare, "The share name is already in use on this server."},
        {kErrorPrivilegeNotHeld, "A required privilege is not held by the client."},
        {kNerrClientNameNotFound, "A session does not exist with that computer name."},
        {kNerrFileIdNotFound, "There is not an open file with that identification number."},
    };
    return kMessages;
}

} // namespace

// Lets a caller tell a real message from the numbered fallback, which win32ErrorMessage returns
// without any sign of failure. Code 0 counts as known, since success has an entry too.
bool hasWin32ErrorMessage(unsigned code) { return messages().count(code) != 0; }

// Returns a copy the caller owns. The texts are passed on as stored: the %1 in the one for
// kErrorBadExeFormat is not filled in here.
std::string win32ErrorMessage(unsigned code)
{
    // A single find serves both the test and the text; operator[] could not be used on the const
    // map, and would add an empty entry on one that was not.
    const auto it = messages().find(code);
    if (it != messages().end())
        return it->second;
    // Keeps the number visible for codes outside the table: 9999 gives "Win32 error 9999". The
    // result is therefore never empty.
    return "Win32 error " + std::to_string(code);
}

} // namespace platform
