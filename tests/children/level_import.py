"""Child program: imports pelma.LEVEL.parops on a processor that reports only
the given flags in /proc/cpuinfo.

    python level_import.py LEVEL FLAG...

Prints "imported" or "ImportError <message>"."""
import builtins
import importlib
import io
import sys


def main(level, *flags):
    real_open = builtins.open

    def fake_open(path, *args, **kwargs):
        if path == "/proc/cpuinfo":
            return io.StringIO("processor\t: 0\nflags\t\t: " + " ".join(sorted(flags)) + "\n")
        return real_open(path, *args, **kwargs)

    builtins.open = fake_open
    try:
        importlib.import_module(f"pelma.{level}.parops")
    except ImportError as error:
        print("ImportError", error)
    else:
        print("imported")


if __name__ == "__main__":
    main(*sys.argv[1:])
