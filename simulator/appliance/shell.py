"""Open a shell (or run one command) inside a fresh appliance; it is torn down on exit.

Run through scripts/appliance-shell.
"""

from __future__ import annotations

import argparse
import os
import posixpath
import re
import signal
import sys

from .appliance import Appliance, Volume
from .patch import build_patch

PROG = "appliance-shell"
DEFAULT_PATCH_DIR = "/volume1/upd@te"
VOLUME_MIB = (4, 65536)  # a volume image smaller than this cannot hold an ext4 journal
MODEL_MAX = 63


class Interrupted(KeyboardInterrupt):
    """A signal ended the session; the appliance's teardown runs as for ^C."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _on_signal(signum, frame):
    # Teardown must not be cut short by a second signal.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise Interrupted(signum)


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        """One line naming the option, exit status 2 (no usage block)."""
        self.exit(2, f"{self.prog}: {message}\n")


def parse_volume(text: str) -> Volume:
    """MOUNT[:SIZE_MIB[:FREE_KIB[:ro]]], e.g. /volume1:512:300000 or /volumeUSB1/usbshare:64::ro"""
    parts = text.split(":")
    if len(parts) > 4:
        raise argparse.ArgumentTypeError(f"{text!r}: at most MOUNT:SIZE_MIB:FREE_KIB:ro")
    mount = parts[0]
    if not re.fullmatch(r"/volume[A-Za-z0-9_]*(/[A-Za-z0-9_.@-]+)*", mount) or posixpath.normpath(mount) != mount:
        raise argparse.ArgumentTypeError(f"{mount!r}: a mount point such as /volume2 or /volumeUSB1/usbshare")
    vol = Volume(mount)

    def number(field: str, what: str) -> int:
        if not field.isdigit():
            raise argparse.ArgumentTypeError(f"{text!r}: {what} {field!r} is not a whole number")
        return int(field)

    if len(parts) > 1 and parts[1]:
        vol.size_mib = number(parts[1], "size")
        if not VOLUME_MIB[0] <= vol.size_mib <= VOLUME_MIB[1]:
            raise argparse.ArgumentTypeError(f"{text!r}: size {vol.size_mib} MiB is outside "
                                             f"{VOLUME_MIB[0]}..{VOLUME_MIB[1]}")
    if len(parts) > 2 and parts[2]:
        vol.free_kib = number(parts[2], "free space")
        if vol.free_kib >= vol.size_mib * 1024:
            raise argparse.ArgumentTypeError(f"{text!r}: free space {vol.free_kib} KiB is not below the "
                                             f"size ({vol.size_mib * 1024} KiB)")
    if len(parts) > 3:
        if parts[3] not in ("ro", "rw"):
            raise argparse.ArgumentTypeError(f"{text!r}: last field {parts[3]!r} is neither ro nor rw")
        vol.readonly = parts[3] == "ro"
    return vol


def patch_dir(text: str) -> str:
    if not text.startswith("/") or posixpath.normpath(text) != text or text == "/":
        raise argparse.ArgumentTypeError(f"{text!r}: an absolute, normalised directory path inside the "
                                         f"appliance, e.g. {DEFAULT_PATCH_DIR}")
    return text


def host_patch(text: str) -> str:
    path = os.path.abspath(text)
    if not os.path.isdir(path):
        raise argparse.ArgumentTypeError(f"{text!r} is not a directory on the host")
    if not os.path.isfile(os.path.join(path, "updater")):
        raise argparse.ArgumentTypeError(f"{text!r} holds no updater: not a patch directory")
    return path


def model(text: str) -> str:
    if not text or len(text) > MODEL_MAX or not text.isprintable():
        raise argparse.ArgumentTypeError(f"{text!r}: 1 to {MODEL_MAX} printable characters, e.g. HX210+-j")
    return text


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = Parser(prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
               epilog="Needs root. UPDATER_BUILD_DIR (default: build/) holds the appliance's work files.\n"
                      "SIGINT, SIGTERM and SIGHUP tear the appliance down and end with 128 + the signal.")
    p.add_argument("--network-install", action="store_true", help="no /initrd (network-install mode)")
    p.add_argument("--raid", action="store_true", help="RAID model: root partition /dev/md0")
    p.add_argument("--model", type=model, default=None, help='vela_hw_version content, e.g. "HX210+-j" '
                   "(newline added)")
    p.add_argument("--volume", action="append", type=parse_volume, metavar="MOUNT[:MIB[:FREE_KIB[:ro]]]",
                   help=f"data volume (repeatable; default: /volume1 of 256 MiB; size "
                        f"{VOLUME_MIB[0]}..{VOLUME_MIB[1]} MiB)")
    src = p.add_mutually_exclusive_group()
    src.add_argument("--patch", nargs="?", type=patch_dir, const=DEFAULT_PATCH_DIR, default=None, metavar="DIR",
                     help=f"build a default patch into DIR inside the appliance (default {DEFAULT_PATCH_DIR}); "
                          "DIR must not exist there yet")
    src.add_argument("--patch-from", type=host_patch, metavar="HOST_DIR",
                     help=f"copy the patch in HOST_DIR (a directory with an updater) to {DEFAULT_PATCH_DIR}")
    p.add_argument("--keep", action="store_true", help="keep the work directory after exit")
    p.add_argument("-c", dest="command", metavar="COMMAND", help="run COMMAND with /bin/sh -c instead of a shell")
    args = p.parse_args(argv)
    mounts = [v.mount for v in args.volume or [Volume()]]
    if len(set(mounts)) != len(mounts):
        p.error(f"argument --volume: a mount point is given twice ({', '.join(mounts)})")
    if args.patch_from and not any(DEFAULT_PATCH_DIR.startswith(m + "/") for m in mounts):
        p.error(f"argument --patch-from: {DEFAULT_PATCH_DIR} is on no volume of the appliance ({', '.join(mounts)})")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if os.geteuid() != 0:
        print(f"{PROG}: needs root (the appliance uses namespaces, mounts and loop devices): run it with sudo",
              file=sys.stderr)
        return 2
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _on_signal)
    options = {"network_install": args.network_install, "raid": args.raid, "keep": args.keep or None}
    if args.model is not None:
        options["model"] = args.model + "\n"
    if args.volume:
        options["volumes"] = args.volume
    try:
        with Appliance(name="shell", **options) as app:
            if args.patch:
                if app.exists(args.patch):
                    print(f"{PROG}: --patch: {args.patch} exists in the appliance; it is not replaced "
                          f"(give a new directory)", file=sys.stderr)
                    return 2
                build_patch(app.path(args.patch))
            elif args.patch_from:
                app.put_patch(args.patch_from, DEFAULT_PATCH_DIR)
            if args.command is not None:
                res = app.run(["/bin/sh", "-c", args.command], timeout=None)
                sys.stdout.write(res.stdout)
                sys.stderr.write(res.stderr)
                return res.returncode
            print(f"appliance {app.workdir} (init pid {app.pid}, started in {app.start_seconds:.2f} s); "
                  f"exit the shell to tear it down", file=sys.stderr)
            return app.shell()
    except Interrupted as e:
        print(f"{PROG}: {signal.Signals(e.signum).name}: appliance torn down", file=sys.stderr)
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main())
