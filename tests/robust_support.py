"""The former name of support.py, kept for files that still import it."""
from support import *  # noqa: F401,F403
from support import SANITIZED, TESTS_DIR, open_descriptors, resident_bytes, run_isolated  # noqa: F401
