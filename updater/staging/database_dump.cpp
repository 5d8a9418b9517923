// The database dump that ends a run on an old system.
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "updater/staging/staging.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr char kScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr char kSystemVersion[] = "/etc.defaults/VERSION";
// The last build whose PostgreSQL data must be dumped before the new system converts it.
constexpr long kLastBuildWithDump = 5873;

// Starts the database, dumps every database next to its data and stops it again. Each line
// ends with a blank, as the old systems' own scripts do.
constexpr std::string_view kScriptText =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink \"${_PGDATA}\"`\" \n"
    "if [ -f \"/usr/vela/etc.defaults/rc.sysv/S20pgsql.sh\" ]; then \n"
    "\tPGSQL_SCRIPT=/usr/vela/etc.defaults/rc.sysv/S20pgsql.sh \n"
    "else \n"
    "\tPGSQL_SCRIPT=/usr/vela/etc.defaults/rc.sysv/pgsql.sh \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(kScriptText.size() == 431);

// Root runs this file: whatever another user left at the fixed name is removed first and
// the script is created anew, readable and runnable by root alone.
bool WriteScript() {
    vlibc::UniqueFd fd(VLIBCFileScratchOpen(kScript, O_WRONLY, 0700));
    if (!fd) {
        VLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    if (VLIBCProcWrite(fd.get(), kScriptText.data(), kScriptText.size()) !=
        static_cast<ssize_t>(kScriptText.size())) {
        VLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    return true;
}

// Runs the script this run wrote; after a failed write whatever stands at the name is
// somebody else's and never run. Either way a dump that did not happen is logged.
bool RunScript(bool written) {
    if (!written) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        VLOG_ERR("failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return false;
    }
    if (VLIBCProcRun("/bin/sh", kScript, nullptr, nullptr, nullptr) != 0) {
        VLOG_ERR("failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return false;
    }
    return true;
}

}  // namespace

void UPDTDatabaseDump() {
    char build[256] = {};
    bool dumped = true;
    if (VLIBCFileGetKeyValue(kSystemVersion, "buildnumber", build, sizeof build, 0) <= 0) {
        VLOG_ERR("Failed to get build number");
        dumped = false;
    } else if (std::strtol(build, nullptr, 10) <= kLastBuildWithDump) {
        dumped = RunScript(WriteScript());
    }
    // Never left behind: a stale script could be run by the next old-system update.
    ::unlink(kScript);
    if (!dumped) {
        VLOG_ERR("Failed to dump pgsql database.");
    }
}
