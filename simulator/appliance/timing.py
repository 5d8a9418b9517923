"""Measure how long a default appliance takes to start and to stop.

    PYTHONPATH=simulator /usr/bin/python3 -m appliance.timing [COUNT]
"""

import statistics
import sys

from .appliance import Appliance


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    starts, stops = [], []
    for _ in range(count):
        with Appliance(name="timing") as app:
            pass
        starts.append(app.start_seconds)
        stops.append(app.stop_seconds)
    for label, values in (("start", starts), ("stop", stops)):
        print(f"{label}: median {statistics.median(values):.3f} s, min {min(values):.3f} s, "
              f"max {max(values):.3f} s over {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
