"""Shared by the analysis and disk-check tests: the patch's VERSION text."""

from appliance import format_kv
from appliance.patch import DEFAULT_PATCH_VERSION

# Extract sizes (KiB) small enough for every volume the tests make.
SIZES = {"extractsize": "70", "packageextractsize": "16", "indexdbextractsize": "9",
         "velahdpackimgextractsize": "9"}


def patch_version(overrides=None):
    """The patch's VERSION text: the builder's defaults with SIZES, then `overrides`
    (a value of None drops the key)."""
    values = {**DEFAULT_PATCH_VERSION, **SIZES}
    for k, v in (overrides or {}).items():
        if v is None:
            values.pop(k, None)
        else:
            values[k] = str(v)
    return format_kv(values)

