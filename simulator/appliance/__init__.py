"""Simulated appliance for system tests of the updater (see docs/simulator.md)."""

from .appliance import (DEFAULT_MODEL, DEFAULT_VELAINFO, DEFAULT_VERSION, GENERATIONS, Appliance, ApplianceError,
                        Mount, Partition, RunResult, UpdaterRun, Volume, build_dir, format_kv,
                        install_signal_handlers, parse_kv)
from .changes import Changes
from .checksum import ManifestEntry, PosixCrc, parse_manifest, posix_cksum, sample_sum, write_manifest
from .loop import bound_loops
from .models import DEFAULT_MODEL_NAME, MODELS, Model, known_model, model_options
from .patch import Patch, build_patch
from .syslog import LOG_DEBUG, LOG_ERR, LOG_INFO, LOG_WARNING, LogRecord, SyslogView

__all__ = [
    "Appliance", "ApplianceError", "Changes", "DEFAULT_MODEL", "DEFAULT_MODEL_NAME", "DEFAULT_VELAINFO",
    "DEFAULT_VERSION", "GENERATIONS", "LOG_DEBUG", "LOG_ERR", "LOG_INFO", "LOG_WARNING", "LogRecord", "MODELS", "ManifestEntry",
    "Model", "Mount", "Partition", "Patch", "PosixCrc", "RunResult", "SyslogView", "UpdaterRun", "Volume",
    "bound_loops", "build_dir", "build_patch", "format_kv", "install_signal_handlers", "known_model",
    "model_options", "parse_kv", "parse_manifest", "posix_cksum", "sample_sum", "write_manifest",
]
