"""The compiled modules built for x86-64-v2."""
from .. import _require

_require("x86_64_v2")
