"""Explaining how an update run ended, from what the appliance observed: the exit status (the
result number), the last progress record (the phase letter) and the system log of the run.
Shared by scripts/demo and `updater-patch try` so that both name a failure the same way.

API (standard library only; no appliance needs to run):

    explain(run) -> Explanation
        run: an UpdaterRun (Appliance.run_updater) or anything with .returncode, .progress
        ((letter, value) or None), .syslog (LogRecord list or message strings) and, optionally,
        .update_log ([(stamp, message)] or None).
    explain_run(result, progress, messages, update_log=None, stderr=None) -> Explanation
        The same from plain values: result (int, the exit status), progress ((letter, value)
        or None), messages (the run's syslog messages, oldest first; "file.cpp:12 text"),
        update_log (messages of /var/log/velaupdate.log, or None), stderr (the updater's
        standard error, where its child commands write their complaints, or None).
    meaning(result, letter) -> str
        The result number's meaning in the result table of the update run, for the phase
        letter of the run's last progress record ("A", "P", "C"; "R"/"S" after success).

    Explanation fields:
        result, letter         as given (letter None when there was no progress record)
        meaning                the cause from the result table; when a number has several
                               causes in one phase (21 under "P"), the failure line picks it
        failure_line           the syslog line (message text) of the step that ended the run,
                               or None when the log holds none of the known failure lines
        command, command_status
                               the last failing command logged up to the failure line
                               (status None when its line carries no status), or None
        started                when no line names a failing command: the last command the
                               log shows being started before the failure line, or None
        command_output         the last line the child commands wrote to standard error
        report                 the end-of-run report "Failed to accomplish the update! ..."
                               from the update log (else the syslog), or None
        lines()                the summary as a few lines of text, e.g.
                               ["result 21 in phase P (boot media): verification failed five times ...",
                                "failing step: failed to verify images, retry 4",
                                "failing command: /usr/bin/cksum of zImage (exit status 1)"]

The result table is the one of docs/update-run.md ("Results"): results 1 to 26 and 61
with the letter of the phase that ended the run; analysis refusals (letter "A") are the
analysis's own numbers (5, 6 to 10, 12, 13, 16, 20).
"""

from __future__ import annotations

import re
from dataclasses import dataclass

PHASES = {"A": "analysis", "P": "boot media", "C": "post-action", "R": "finish", "S": "finish"}

# (result, letter) -> cause. Letter None: whatever the phase.
RESULTS: dict[tuple[int, str | None], str] = {
    (0, "R"): "success",
    (0, "S"): "success",
    (1, "A"): '"." cannot be opened',
    (2, None): "the start directory cannot be re-entered at the end of the run",
    (3, "A"): "the patch directory cannot be entered",
    (5, "A"): "the root partition cannot be mounted (network-install mode)",
    (6, "A"): "the installed system's VERSION lacks a required key or is not a valid record",
    (7, "A"): "the patch's VERSION is missing, unreadable, empty, lacks a required key or is not a valid record",
    (8, "A"): 'the installed system\'s velainfo.conf has no "unique"',
    (9, "A"): 'the patch\'s VERSION has no "unique"',
    (10, "A"): "the patch's build number is not newer than the installed system's",
    (12, "A"): "the patch is built for another model",
    (13, "A"): "the major version of the system or of the patch is 1 or less",
    (16, "A"): "not enough space: the system partition cannot take the unpacked system, or a data volume "
               "is too full",
    (20, "A"): "the installed system is too old for a direct update (the message file names the release "
               "to install first)",
    (21, "A"): "a leftover file cannot be removed from the boot partition (the partition cannot be mounted)",
    (19, "P"): "the boot-loader script cannot be started, or the boot file table cannot be set up",
    (15, "P"): "the boot partition cannot be backed up",
    (16, "P"): "the boot files cannot be installed (the old ones are put back at once)",
    (21, "P"): "the boot partition cannot be mounted, its files do not verify, or the factory partition "
               "cannot be updated",
    (61, "C"): "the System Migration image backup failed on a dual-head system (rollback)",
    (26, "C"): "staging the system archive failed (rollback)",
}

# The line each failing step logs (message text after "file.cpp:line "), with the cause it
# names; where one number has several causes, this is what tells them apart.
FAILURE_LINES: list[tuple[re.Pattern, str]] = [(re.compile(p), cause) for p, cause in [
    (r"fail to open current directory", '"." cannot be opened'),
    (r"fail to chdir, errno", "the patch directory cannot be entered"),
    (r"fail to analyze smallupdate Unique", "small update: the patch's identity differs from the system's"),
    (r"fail to analyze, error = ", "the analysis refused the update"),
    (r"fail to check if the uboot update is needed", "the boot-loader script cannot be started"),
    (r"fail to unlock boot partition", "the boot partition cannot be mounted"),
    (r"fail to initialize patch info", "the boot file table cannot be set up"),
    (r"failed to backup images", "the boot partition cannot be backed up"),
    (r"failed to install images", "the boot files cannot be installed (the old ones are put back at once)"),
    (r"failed to verify images, retry \d+", "the boot files do not verify on the boot partition"),
    (r"fail to specially upgrade factory partition", "the special factory-partition update failed (rollback)"),
    (r"fail to upgrade factory partition", "the factory partition cannot be updated (rollback)"),
    (r"Failed to backup image\b", "the System Migration image backup failed on a dual-head system (rollback)"),
    (r"Fail to move/extract hda1 and packages", "staging the system archive failed (rollback)"),
]]

REPORT = re.compile(r"Failed to accomplish the update! \(errno = (-?\d+)\)")

# Lines that name a failing command: (pattern, how to write the command). Group "status" is
# the exit status when the line has one.
COMMAND_LINES: list[tuple[re.Pattern, str]] = [(re.compile(p), form) for p, form in [
    (r"failed to execute cmd=\[(?P<cmd>.*)\], ret = (?P<status>-?\d+)", "{cmd}"),
    (r"Cmd \[(?P<cmd>.*?)\] fail, ret = (?P<status>-?\d+)", "{cmd}"),
    (r"UPDTExecute\((?P<cmd>.*)\) fail\.", "{cmd}"),
    (r"Execute (?P<cmd>.*) Error$", "{cmd}"),
    (r"Fail to execute (?P<cmd>.*)$", "{cmd}"),
    (r"fail to (?:clear|create) vela boot folder \((?P<cmd>.*)\)\. WEXITSTATUS\(\)=(?P<status>-?\d+)",
     "mkdir/rm of {cmd}"),
    (r"fail to remove (?P<cmd>.*) \[(?P<status>-?\d+)\]$", "/bin/rm -rf {cmd}"),
    (r"Failed to remove file:(?P<cmd>.*), Err\[(?P<status>-?\d+)\]", "/bin/rm {cmd}"),
    (r"Copying file \[(?P<src>.*)\] as \[(?P<cmd>.*)\], result\[(?P<status>-?[1-9]\d*)\]", "/bin/cp {src} {cmd}"),
    (r"Removing file \[(?P<cmd>.*)\], result\[(?P<status>-?[1-9]\d*)\]", "/bin/rm {cmd}"),
    (r"cksum of (?P<cmd>.*) failed, status (?P<status>-?\d+)", "/usr/bin/cksum of {cmd}"),
    (r"failed to get checksum, file\((?P<cmd>.*)\), Error\[(?P<status>-?\d+)\]", "/usr/bin/cksum of {cmd}"),
    (r"mount root partition failed\. devPath=(?P<dev>\S*), path=(?P<cmd>\S*)", "/bin/mount {dev} {cmd}"),
]]

# Lines that show a command being started (they do not say how it ended).
STARTED_LINES: list[tuple[re.Pattern, str]] = [(re.compile(p), form) for p, form in [
    (r"file \[(?P<src>.*)\] is being copied to \[(?P<dst>.*)\]", "/bin/cp {src} {dst}"),
    (r"checksum generated by \[(?P<cmd>.*)\]", "{cmd}"),
]]

_PREFIX = re.compile(r"^(?:[\w.+-]+:\d+ |\w+\(\d+\): ?)")


def strip_prefix(message: str) -> str:
    """The message without its "file.cpp:12 " or "function(12): " prefix."""
    return _PREFIX.sub("", message, count=1)


def meaning(result: int, letter: str | None) -> str:
    if (result, letter) in RESULTS:
        return RESULTS[(result, letter)]
    if (result, None) in RESULTS:
        return RESULTS[(result, None)]
    if letter == "P":
        return "the factory-partition update asked to stop the run (its own result, no rollback)"
    if result < 0 or result > 255:
        return "not a result of an update run"
    return "not in the result table of an update run"


@dataclass
class Explanation:
    result: int
    letter: str | None
    meaning: str
    failure_line: str | None = None
    command: str | None = None
    command_status: int | None = None
    report: str | None = None
    started: str | None = None
    command_output: str | None = None

    def lines(self) -> list[str]:
        if self.result == 0:
            return ["result 0: success"]
        phase = f"phase {self.letter} ({PHASES.get(self.letter, 'unknown')})" if self.letter else "no progress record"
        out = [f"result {self.result} in {phase}: {self.meaning}"]
        if self.failure_line:
            out.append(f"failing step: {self.failure_line}")
        if self.command:
            status = "exit status not logged" if self.command_status is None else f"exit status {self.command_status}"
            out.append(f"failing command: {self.command} ({status})")
        elif self.started:
            out.append(f"last command started before it: {self.started} (how it ended is not logged)")
        if self.command_output:
            out.append(f"command output: {self.command_output}")
        if self.report:
            out.append(f"report: {self.report}")
        return out

    def __str__(self) -> str:
        return "\n".join(self.lines())


def _message(entry) -> str:
    return entry if isinstance(entry, str) else entry.message


def explain_run(result: int, progress: tuple[str, int] | None, messages, update_log=None,
                stderr: str | None = None) -> Explanation:
    letter = progress[0] if progress else None
    texts = [strip_prefix(_message(m)) for m in messages]
    ex = Explanation(result, letter, meaning(result, letter))
    if result == 0:
        return ex
    # The run's own report comes last; the failure line is the last known one before it.
    end = len(texts)
    for i in range(len(texts) - 1, -1, -1):
        if REPORT.search(texts[i]):
            ex.report, end = texts[i], i
            break
    log_texts = [entry[1] if isinstance(entry, tuple) else entry for entry in (update_log or [])]
    for text in reversed(log_texts):
        if REPORT.search(text):
            ex.report = text
            break
    failure_at = None
    for i in range(end - 1, -1, -1):
        for pattern, cause in FAILURE_LINES:
            if pattern.search(texts[i]):
                failure_at, ex.failure_line = i, texts[i]
                if (result, letter) == (21, "P") or (result, letter) == (19, "P"):
                    ex.meaning = cause  # one number, several causes: the line says which
                break
        if failure_at is not None:
            break
    limit = failure_at + 1 if failure_at is not None else end
    for i in range(limit - 1, -1, -1):
        for pattern, form in COMMAND_LINES:
            m = pattern.search(texts[i])
            if m:
                ex.command = form.format(**m.groupdict())
                status = m.groupdict().get("status")
                ex.command_status = int(status) if status is not None else None
                break
        if ex.command:
            break
    if ex.command is None:
        for i in range(limit - 1, -1, -1):
            for pattern, form in STARTED_LINES:
                m = pattern.search(texts[i])
                if m:
                    ex.started = form.format(**m.groupdict())
                    break
            if ex.started:
                break
    complaints = [line.strip() for line in (stderr or "").splitlines() if line.strip()]
    ex.command_output = complaints[-1] if complaints else None
    return ex


def explain(run) -> Explanation:
    """Explanation of an UpdaterRun (or a look-alike, see the module's docstring)."""
    return explain_run(run.returncode, run.progress, run.syslog, getattr(run, "update_log", None),
                       getattr(run, "stderr", None))
