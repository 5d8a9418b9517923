"""The table of known appliance models (models.txt), shared with updater-patch."""

from __future__ import annotations

import os
from dataclasses import dataclass

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models.txt")


@dataclass(frozen=True)
class Model:
    name: str  # vela_hw_version without "-j"
    unique: str  # velainfo.conf "unique"
    factory_kib: int  # /dev/velaboot1
    boot_kib: int  # /dev/velaboot2

    @property
    def hw_version(self) -> str:
        """The content of /proc/sys/kernel/vela_hw_version on this model."""
        return self.name + "-j\n"


def _read(path: str) -> dict[str, Model]:
    models: dict[str, Model] = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) != 4 or not fields[2].isdigit() or not fields[3].isdigit() or fields[0] in models:
                raise ValueError(f"{path}:{number}: not a model line: {line.rstrip()!r}")
            models[fields[0]] = Model(fields[0], fields[1], int(fields[2]), int(fields[3]))
    return models


MODELS: dict[str, Model] = _read(TABLE)
DEFAULT_MODEL_NAME = "HX920+"


def known_model(name: str) -> Model:
    """The model of that name ("HX210+" or "HX210+-j"); KeyError names the known ones."""
    bare = name[:-2] if name.endswith("-j") else name
    if bare not in MODELS:
        raise KeyError(f"unknown model {name!r} (known models: {', '.join(MODELS)})")
    return MODELS[bare]


def model_options(name: str) -> dict:
    """Appliance options that make the appliance this model: its hardware version, its identity
    and the sizes of its boot devices."""
    model = known_model(name)
    return dict(model=model.hw_version, velainfo={"unique": model.unique},
                boot1_size_kib=model.factory_kib, boot2_size_kib=model.boot_kib)
