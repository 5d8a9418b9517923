"""Loads one of the project's scripts (a file without a .py ending, or one run by path) as a
module, so that a test can call its functions."""

import sys
import types


def load_script(name: str, path: str) -> types.ModuleType:
    module = types.ModuleType(name)
    module.__file__ = path
    sys.modules[name] = module  # dataclasses look their module up there
    with open(path, encoding="utf-8") as f:
        code = compile(f.read(), path, "exec")
    exec(code, module.__dict__)
    return module
