/*
 * Names the Windows error numbers used by the simulated machine and declares the two lookups that
 * turn a number into text. The enum is unscoped with unsigned as its base, so its values pass
 * straight to functions taking an unsigned code. Those functions accept any number, not just the
 * ones named here.
 */
#pragma once
#include <string>

namespace platform {

// Windows error codes the simulated machine reports.
enum WinError : unsigned {
    // The values are the public Windows numbers and must stay exact. They are not listed in
    // numeric order, so search for a number before adding it.
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorWriteProtect = 19,
    kErrorDiskFull = 112,
    kErrorInvalidParameter = 87,
    kErrorCallNotImplemented = 120,
    kErrorInvalidName = 123,
    kErrorBadExeFormat = 193,
    kErrorAlreadyExists = 183,
    kErrorDependentServicesRunning = 1051,
    kErrorInvalidServiceControl = 1052,
    kErrorServiceRequestTimeout = 1053,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDisabled = 1058,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceCannotAcceptCtrl = 1061,
    kErrorServiceNotActive = 1062,
    kErrorFailedServiceControllerConnect = 1063,
    kErrorServiceSpecificError = 1066,
    kErrorProcessAborted = 1067,
    kErrorServiceMarkedForDelete = 1072,
    kErrorServiceExists = 1073,
    kErrorServiceNotInExe = 1083,
    kErrorMoreData = 234,
    kErrorNoneMapped = 1332,
    kErrorNoSuchMember = 1387,
    kErrorMemberNotInAlias = 1377,
    kErrorMemberInAlias = 1378,
    kErrorAliasExists = 1379,
    kErrorNoSuchAlias = 1376,
    kErrorUserExists = 1316,
    kErrorNoSuchUser = 1317,
    kErrorGroupExists = 1318,
    kErrorNoSuchGroup = 1319,
    // The kNerr names are network management codes, numbered from 2100 up; some overlap in meaning
    // with a kError code, as 2224 does with 1316, but stay distinct values.
    kNerrBadUsername = 2202,
    kNerrGroupNotFound = 2220,
    kNerrUserNotFound = 2221,
    kNerrNetNameNotFound = 2310,
    kNerrGroupExists = 2223,
    kNerrUserExists = 2224,
    kNerrPasswordTooShort = 2245,
    kNerrDuplicateShare = 2118,
    kErrorPrivilegeNotHeld = 1314,
    kNerrClientNameNotFound = 2312,
    kNerrFileIdNotFound = 2314,
};

// The usual English system message for a code, trimmed; "Win32 error <code>" when unknown.
std::string win32ErrorMessage(unsigned code);

// True when the system table has a message for the code.
bool hasWin32ErrorMessage(unsigned code);

} // namespace platform
