"""Messages the appliance sent to /dev/log, as glibc's syslog() formats them."""

from __future__ import annotations

import re
from dataclasses import dataclass

LOG_EMERG, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG = range(8)
SEVERITY_NAMES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]

# "<PRI>Mmm dd hh:mm:ss ident[pid]: message"; ident and pid are optional.
_LINE = re.compile(r"<(\d{1,3})>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) (?:([^\s\[:]+)(?:\[(\d+)\])?: )?(.*)\Z",
                   re.DOTALL)


@dataclass(frozen=True)
class LogRecord:
    raw: str
    facility: int
    severity: int
    timestamp: str
    ident: str | None
    pid: int | None
    message: str

    @property
    def priority(self) -> int:
        return self.facility * 8 + self.severity

    def __str__(self) -> str:
        return f"[{SEVERITY_NAMES[self.severity]}] {self.message}"


def parse(raw: str) -> LogRecord:
    m = _LINE.match(raw)
    if not m:
        return LogRecord(raw, -1, -1, "", None, None, raw)
    pri = int(m.group(1))
    return LogRecord(raw, pri >> 3, pri & 7, m.group(2), m.group(3), int(m.group(4)) if m.group(4) else None,
                     m.group(5))


class SyslogView(list):
    """A list of LogRecord with small helpers for assertions."""

    def messages(self, severity: int | None = None, ident: str | None = None) -> list[str]:
        return [r.message for r in self if (severity is None or r.severity == severity)
                and (ident is None or r.ident == ident)]

    def errors(self) -> list[str]:
        return self.messages(LOG_ERR)

    def contains(self, fragment: str, severity: int | None = None) -> bool:
        return any(fragment in m for m in self.messages(severity))
