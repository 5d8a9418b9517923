"""Open a shell (or run one command) inside a fresh appliance; it is torn down on exit.

Run through scripts/appliance-shell.
"""

from __future__ import annotations

import argparse
import sys

from .appliance import Appliance, Volume, install_signal_handlers
from .patch import build_patch


def parse_volume(text: str) -> Volume:
    """MOUNT[:SIZE_MIB[:FREE_KIB[:ro]]], e.g. /volume1:512:300000 or /volumeUSB1/usbshare:64::ro"""
    parts = text.split(":")
    vol = Volume(parts[0])
    if len(parts) > 1 and parts[1]:
        vol.size_mib = int(parts[1])
    if len(parts) > 2 and parts[2]:
        vol.free_kib = int(parts[2])
    if len(parts) > 3:
        if parts[3] not in ("ro", "rw"):
            raise argparse.ArgumentTypeError(f"bad volume option {parts[3]!r}")
        vol.readonly = parts[3] == "ro"
    return vol


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="appliance-shell", description=__doc__)
    p.add_argument("--network-install", action="store_true", help="no /initrd (network-install mode)")
    p.add_argument("--raid", action="store_true", help="RAID model: root partition /dev/md0")
    p.add_argument("--model", default=None, help='vela_hw_version content, e.g. "HX210+-j" (newline added)')
    p.add_argument("--volume", action="append", type=parse_volume, metavar="MOUNT[:MIB[:FREE_KIB[:ro]]]",
                   help="data volume (repeatable; default: /volume1 of 256 MiB)")
    p.add_argument("--patch", nargs="?", const="/volume1/upd@te", default=None, metavar="DIR",
                   help="build a default patch into DIR inside the appliance (default /volume1/upd@te)")
    p.add_argument("--keep", action="store_true", help="keep the work directory after exit")
    p.add_argument("-c", dest="command", metavar="COMMAND", help="run COMMAND with /bin/sh -c instead of a shell")
    args = p.parse_args(argv)

    install_signal_handlers()
    options = {"network_install": args.network_install, "raid": args.raid, "keep": args.keep or None}
    if args.model is not None:
        options["model"] = args.model + "\n"
    if args.volume:
        options["volumes"] = args.volume
    with Appliance(name="shell", **options) as app:
        if args.patch:
            build_patch(app.path(args.patch))
        if args.command is not None:
            res = app.run(["/bin/sh", "-c", args.command])
            sys.stdout.write(res.stdout)
            sys.stderr.write(res.stderr)
            return res.returncode
        print(f"appliance {app.workdir} (init pid {app.pid}, started in {app.start_seconds:.2f} s); "
              f"exit the shell to tear it down", file=sys.stderr)
        return app.shell()


if __name__ == "__main__":
    sys.exit(main())
