// Reporting to the caller: the progress record, the message file and the update log.
// Also the closing lines of an update run.
#pragma once

#include <ctime>

inline constexpr const char *UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char *UPDT_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char *UPDT_UPDATE_LOG = "/var/log/velaupdate.log";
inline constexpr const char *UPDT_MESSAGE_KEY = "extramsg";

// Results of UPDTFileWriteLocked.
enum : int {
    UPDT_WRITE_OK = 0,
    UPDT_WRITE_OPEN = -1,
    UPDT_WRITE_LOCKED = -2,
    UPDT_WRITE_FAILED = -3,
};

// Opens the report file `path` (a fixed name in the world-writable /tmp) with `flags`,
// creating it if missing, as a plain file of our own. A plain file that another user made
// there is removed and made anew by us (logged once); a link, a FIFO or anything else is
// refused. A descriptor, or -1.
int UPDTReportFileOpen(const char *path, int flags);

// Writes `text` at offset 0 of `path` under an exclusive flock, without truncating and
// without following a symbolic link. With `wait`, a refused lock is tried 20 more times,
// 337 microseconds apart. Returns one of the results above.
int UPDTFileWriteLocked(const char *path, const char *text, bool wait);

// Writes the record "<letter>:<value>:      " into `path`; values above 100 are written
// as 100. Returns the UPDTFileWriteLocked result; callers need not look at it.
int UPDTProgressWriteTo(const char *path, char letter, int value);
// The same into the progress file.
int UPDTProgressSet(char letter, int value);

// Appends "<local time>\t<msg>" to `path` through VLIBCErrorLogSet; the time field is
// empty when `now` cannot be converted to local time. Nothing for a null message.
void UPDTUpdateLogAppendAt(const char *path, const char *msg, std::time_t now);
// The same into the update log, stamped now.
void UPDTUpdateLogAppend(const char *msg);

// Sets "extramsg" in the message file as extramsg="<text>". Returns the result of
// VLIBCFileSetKeyValue (1, or -1 with the error record set); the caller logs a failure.
int UPDTMessageSetIn(const char *path, const char *text);
int UPDTMessageSet(const char *text);

// Closing lines of an update run. Success: progress <letter>:0, the congratulation line
// in the system log and the update log. Failure with result N: the failure line in both
// logs and progress <letter>:-N.
void UPDTReportSuccess(char letter);
void UPDTReportFailure(char letter, int result);
