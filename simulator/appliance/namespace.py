"""The init process and its namespaces: the work directory, starting and stopping init,
running programs inside the appliance, and the clean-up of appliances whose harness died."""

from __future__ import annotations

import atexit
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

from .common import NSENTER, PACKAGE_DIR, PASSED_ENV, PATH, PYTHON, UNSHARE, ApplianceError, RunResult
from .loop import LoopDevice, bound_loops

_live: set["Appliance"] = set()
_live_lock = threading.Lock()


def _stop_all_live() -> None:
    for app in list(_live):
        try:
            app.stop()
        except Exception as e:  # keep going: the others must go too
            print(f"appliance teardown failed: {e}", file=sys.stderr)


_discarding: list[threading.Thread] = []


def _discard(workdir: str) -> None:
    """Remove a work directory. Freeing the image blocks is slow on some hosts, so the directory
    is renamed away at once and deleted in the background (finished at exit; a harness that
    dies first leaves it to the next sweep)."""
    trash = f"{workdir}.trash"
    try:
        os.rename(workdir, trash)
    except OSError:
        shutil.rmtree(workdir, ignore_errors=True)
        return
    t = threading.Thread(target=shutil.rmtree, args=(trash,), kwargs={"ignore_errors": True}, daemon=True)
    t.start()
    _discarding.append(t)


def _finish_discards() -> None:
    for t in _discarding:
        t.join()


atexit.register(_finish_discards)
atexit.register(_stop_all_live)  # runs first: atexit is last in, first out


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def install_signal_handlers() -> None:
    """Turn SIGTERM and SIGHUP into KeyboardInterrupt so that teardown code runs."""
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, _raise_interrupt)


def _proc_start_time(pid: int) -> str | None:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def sweep_stale(base: str) -> None:
    """Remove work directories of appliances whose harness died without cleaning up."""
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        work = os.path.join(base, name)
        try:
            with open(os.path.join(work, "owner")) as f:
                pid_text, start = f.read().split()
        except (OSError, ValueError):
            continue
        if _proc_start_time(int(pid_text)) == start:
            continue  # still in use (or being deleted by its live owner)
        for number, backing in bound_loops().items():
            if backing.startswith(work + "/"):
                probe = LoopDevice.__new__(LoopDevice)
                probe.image, probe.number, probe.created, probe._hold = backing, number, False, -1
                probe._backing = None
                try:
                    probe.release(timeout=5)
                except RuntimeError:
                    pass
        shutil.rmtree(work, ignore_errors=True)


class NamespaceMixin:
    """Init process, namespaces and programs run inside."""

    _counter = 0

    def _make_workdir(self) -> None:
        os.makedirs(self.base_dir, exist_ok=True)
        sweep_stale(self.base_dir)
        NamespaceMixin._counter += 1
        self.workdir = os.path.join(self.base_dir, f"{self.name}-{os.getpid()}-{NamespaceMixin._counter}")
        if re.search(r"[\s,:\\]", self.workdir):
            raise ApplianceError(f"work directory {self.workdir!r} is not usable for an overlay mount")
        shutil.rmtree(self.workdir, ignore_errors=True)
        os.makedirs(self.workdir)
        with open(os.path.join(self.workdir, "owner"), "w") as f:
            f.write(f"{os.getpid()} {_proc_start_time(os.getpid())}\n")
        self.root = os.path.join(self.workdir, "root")
        self.state = os.path.join(self.workdir, "state")
        os.mkdir(self.root)
        os.mkdir(self.state)
        os.mkdir(os.path.join(self.workdir, "images"))

    def _spawn_init(self) -> None:
        cmd = [UNSHARE, "--mount", "--ipc", "--propagation", "private", "--fork", "--",
               PYTHON, "-I", "-S", os.path.join(PACKAGE_DIR, "_init.py")]
        # Its own session: a ^C at the terminal reaches the harness, which then stops it in order.
        self._unshare = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                         start_new_session=True, env={"PATH": PATH, "LC_ALL": "C.UTF-8"})
        self._unshare.stdin.write(json.dumps({"root": self.root, "state": self.state, "model": self.model}) + "\n")
        self._unshare.stdin.flush()

    def _wait_init(self) -> None:
        ready = self._read_answer("setup", timeout=30)
        if not ready.get("ok"):
            raise ApplianceError(f"appliance init failed: {ready.get('error')}")
        self.pid = ready["pid"]
        self.mntns = ready["mntns"]
        # Pin the namespace: while this descriptor is open its inode number cannot be
        # reused by another namespace, so the member scan at teardown never matches (and
        # kills) processes of some other sandbox that happens to get the same number.
        self._mntns_fd = os.open(f"/proc/{self.pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        if os.readlink(f"/proc/{self.pid}/ns/mnt") != self.mntns:
            raise ApplianceError("appliance init changed its mount namespace")

    def _request(self, obj: dict, timeout: float = 60) -> dict:
        proc = self._unshare
        if proc is None or proc.poll() is not None:
            raise ApplianceError("appliance init is not running")
        try:
            proc.stdin.write(json.dumps(obj) + "\n")
            proc.stdin.flush()
        except BrokenPipeError as e:
            raise ApplianceError("appliance init is gone") from e
        return self._read_answer(obj.get("op"), timeout)

    def _read_answer(self, what: str, timeout: float) -> dict:
        proc = self._unshare
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        if not ready:
            raise ApplianceError(f"appliance init did not answer {what!r}")
        line = proc.stdout.readline()
        if not line:
            raise ApplianceError("appliance init exited")
        return json.loads(line)

    def _namespace_members(self) -> list[int]:
        found = []
        if not self.mntns:
            return found
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/ns/mnt") == self.mntns:
                    found.append(int(name))
            except OSError:
                pass
        return found

    def processes(self, name: str) -> list[int]:
        """Processes of this appliance whose command name is `name`. The appliance shares the
        host's process table, so a plain pgrep would also see other appliances' programs."""
        found = []
        for pid in self._namespace_members():
            try:
                with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
                    if f.read().rstrip("\n") == name:
                        found.append(pid)
            except OSError:
                pass  # ended meanwhile
        return found

    def _stop_init(self) -> None:
        proc = self._unshare
        if proc is None:
            return
        try:
            if proc.poll() is None:
                try:
                    self._request({"op": "stop"}, timeout=30)
                except ApplianceError:
                    pass
                try:
                    proc.stdin.close()
                except OSError:
                    pass
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    pass
            # Whatever is still inside the namespace (init killed, or stuck) is ended here;
            # these are processes this appliance started.
            deadline = time.monotonic() + 15
            while True:
                pids = self._namespace_members()
                if not pids:
                    break
                if time.monotonic() > deadline:
                    raise ApplianceError(f"processes {pids} of the appliance do not end")
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.01)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        finally:
            for stream in (proc.stdin, proc.stdout):
                try:
                    stream.close()
                except (OSError, AttributeError):
                    pass
            self._unshare = None
            # Only now may the namespace (and its number) go away.
            if self._mntns_fd >= 0:
                os.close(self._mntns_fd)
                self._mntns_fd = -1

    def command(self, argv: list[str], cwd: str = "/") -> list[str]:
        """The host command line that runs `argv` inside the appliance."""
        root = f"/proc/{self.pid}/root{self.root}"
        if argv and os.path.basename(argv[0]) == "strace":
            # LeakSanitizer cannot run under ptrace: it would end a sanitized program that strace
            # traces with an error of its own. Leaks are looked for in the untraced runs.
            opts = self.environment().get("ASAN_OPTIONS", "")
            argv = [argv[0], "-E", f"ASAN_OPTIONS={opts + ':' if opts else ''}detect_leaks=0", *argv[1:]]
        return [NSENTER, "-t", str(self.pid), "-m", "-i", f"--root={root}", f"--wd={root}{cwd}", "--", *argv]

    def environment(self, env: dict | None = None) -> dict:
        e = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "USER": "root", "LOGNAME": "root",
             "SHELL": "/bin/bash"}
        e.update({k: os.environ[k] for k in PASSED_ENV if k in os.environ})
        e.update(env or {})
        return e

    def run(self, argv: list[str], *, cwd: str = "/", env: dict | None = None, input: bytes | str | None = None,
            timeout: float | None = 600, check: bool = False) -> RunResult:
        """Run a program inside the appliance and wait for it."""
        t0 = time.monotonic()
        data = input.encode() if isinstance(input, str) else input
        proc = subprocess.Popen(self.command(argv, cwd), stdin=subprocess.PIPE if data is not None else
                                subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.environment(env))
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except BaseException:
            # Children of the program may hold the pipes open: do not wait for them to close
            # (the appliance's teardown ends whatever is left inside).
            proc.kill()
            proc.wait()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
            raise
        res = RunResult(list(argv), proc.returncode, out.decode("utf-8", "surrogateescape"),
                        err.decode("utf-8", "surrogateescape"), time.monotonic() - t0)
        return res.check() if check else res

    def shell(self, argv: list[str] | None = None, cwd: str = "/", env: dict | None = None) -> int:
        """Run an interactive program (default: bash) on the caller's terminal."""
        argv = argv or ["/bin/bash", "--norc", "-i"]
        e = self.environment({"PS1": f"appliance:\\w# ", **(env or {})})
        proc = subprocess.Popen(self.command(argv, cwd), env=e)
        old = signal.signal(signal.SIGINT, signal.SIG_IGN)  # ^C belongs to the shell
        try:
            return proc.wait()
        finally:
            signal.signal(signal.SIGINT, old)
