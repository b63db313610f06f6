"""`./dev`'s set-up decision before a build, without network access: the
build: packages of requirements/system.txt (the HDF5 chunk decoders) are
checked with dpkg-query; when some are missing they are installed with
apt-get as root, the build goes on without them with PELMA_WITHOUT_DECODERS=1,
or the job stops with one line saying how to install them.  dpkg-query,
apt-get and id are stubs on a PATH that holds nothing else (and dirname), so
no test touches the machine's packages."""
import shutil
import subprocess

import pytest

from conftest import CHECKOUT

DEV = CHECKOUT / "dev"
BASH = shutil.which("bash")

pytestmark = pytest.mark.skipif(BASH is None or not DEV.is_file(), reason="needs bash and the checkout's dev script")


def build_packages():
    for line in (CHECKOUT / "requirements" / "system.txt").read_text().splitlines():
        if line.startswith("build:"):
            return line.split(":", 1)[1].split()
    raise AssertionError("requirements/system.txt lists no build: packages")


BUILD = build_packages()

# dpkg-query -W -f='${Package} ${Status}\n' PACKAGE...: installed packages
# (STUB_INSTALLED) get the status dpkg gives them, removed ones whose
# configuration stayed (STUB_REMOVED) theirs; the others are not found.
DPKG_QUERY = r"""#!/bin/bash
status=0
for p in "${@:3}"; do
    if [[ " $STUB_INSTALLED " == *" $p "* ]]; then echo "$p install ok installed"
    elif [[ " $STUB_REMOVED " == *" $p "* ]]; then echo "$p deinstall ok config-files"
    else echo "dpkg-query: no packages found matching $p" >&2; status=1; fi
done
exit $status
"""
APT_GET = r"""#!/bin/bash
echo "$*" >>"$STUB_CALLS"
[[ " $* " == *" install "* ]] && exit "${STUB_INSTALL_STATUS:-0}"
exit 0
"""
ID = r"""#!/bin/bash
echo "$STUB_UID"
"""
SUDO = "#!/bin/bash\nexit 1\n"


@pytest.fixture
def stubs(tmp_path):
    """run(arguments, root, apt_get, sudo, dpkg, installed, removed, env): runs bash on a
    PATH of stubs; returns (exit status, stdout, stderr lines, apt-get calls)."""
    def run(arguments, root=True, apt_get=True, sudo=False, dpkg=True, installed=(), removed=(), env=None):
        bin_dir = tmp_path / "bin"
        shutil.rmtree(bin_dir, ignore_errors=True)
        bin_dir.mkdir()
        scripts = {"id": ID}
        if dpkg:
            scripts["dpkg-query"] = DPKG_QUERY
        if apt_get:
            scripts["apt-get"] = APT_GET
        if sudo:
            scripts["sudo"] = SUDO
        for name, text in scripts.items():
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        (bin_dir / "dirname").symlink_to(shutil.which("dirname"))
        calls = tmp_path / "apt-get-calls"
        calls.unlink(missing_ok=True)
        environment = {
            "PATH": str(bin_dir), "HOME": str(tmp_path), "STUB_CALLS": str(calls), "STUB_UID": "0" if root else "1000",
            "STUB_INSTALLED": " ".join(installed), "STUB_REMOVED": " ".join(removed), **(env or {}),
        }
        proc = subprocess.run([BASH, *arguments], cwd=tmp_path, env=environment, capture_output=True, text=True,
                              timeout=60)
        made = calls.read_text().splitlines() if calls.exists() else []
        return proc.returncode, proc.stdout, proc.stderr.splitlines(), made

    return run


def decide(stubs, **kwargs):
    """The decision alone: dev sourced, build_packages called, then "built"."""
    return stubs(["-c", 'source "$1"; build_packages; echo built', "decide", str(DEV)], **kwargs)


def test_packages_present_build_silently(stubs):
    status, out, err, calls = decide(stubs, installed=BUILD)
    assert (status, out, err, calls) == (0, "built\n", [], [])


@pytest.mark.parametrize("installed, removed", [((), ()), (BUILD[1:2], BUILD[2:3])],
                         ids=["none installed", "some installed, one removed"])
def test_missing_as_root_with_apt_get_are_installed(stubs, installed, removed):
    status, out, err, calls = decide(stubs, installed=installed, removed=removed)
    missing = [p for p in BUILD if p not in installed]
    assert status == 0 and out == "built\n"
    assert calls == ["update -qq", "install -y -qq " + " ".join(missing)]
    assert err[-1] == "==> installing system packages with apt-get: " + " ".join(missing)


def test_failed_install_stops_with_one_line(stubs):
    status, out, err, calls = decide(stubs, env={"STUB_INSTALL_STATUS": "100"})
    assert status == 1 and out == "" and calls[-1].startswith("install ")
    assert err[-1] == (f"==> apt-get could not install {' '.join(BUILD)}: see its message above; "
                       "or build without them: PELMA_WITHOUT_DECODERS=1 ./dev test")


@pytest.mark.parametrize("root, apt_get, sudo, how", [
    (False, True, True, f"sudo ./dev system build (that is, apt-get install {' '.join(BUILD[1:])})"),
    (False, True, False, f"./dev system build as root (that is, apt-get install {' '.join(BUILD[1:])})"),
    (True, False, True, "the system's package manager (no apt-get here)"),
], ids=["not root", "not root, no sudo", "no apt-get"])
def test_missing_without_permission_stop_with_one_line(stubs, root, apt_get, sudo, how):
    status, out, err, calls = decide(stubs, root=root, apt_get=apt_get, sudo=sudo, installed=BUILD[:1])
    assert (status, out, calls) == (1, "", [])
    assert err == [f"==> missing system packages for the build's HDF5 chunk decoders: {' '.join(BUILD[1:])}; "
                   f"install them with {how}, or build without them: PELMA_WITHOUT_DECODERS=1 ./dev test"]


@pytest.mark.parametrize("root", [True, False], ids=["root", "not root"])
def test_opting_out_builds_without_them(stubs, root):
    status, out, err, calls = decide(stubs, root=root, env={"PELMA_WITHOUT_DECODERS": "1"})
    assert (status, out, calls) == (0, "built\n", [])
    assert err == [f"==> building without the HDF5 chunk decoders of {' '.join(BUILD)} (PELMA_WITHOUT_DECODERS=1): "
                   "datasets compressed with their filters are read by h5py"]


def test_without_dpkg_nothing_is_checked(stubs):
    status, out, err, calls = decide(stubs, dpkg=False)
    assert (status, out, calls) == (0, "built\n", [])
    assert err == ["==> no dpkg-query: the build: packages of requirements/system.txt (HDF5 chunk decoders) "
                   "are not checked"]


@pytest.mark.parametrize("job", ["demo", "test", "bench", "wheel", "sanitize", "fuzz", "endurance"])
def test_every_building_job_checks_first(stubs, job):
    """Each job that builds stops at the check, before making a venv or building."""
    status, out, err, calls = stubs([str(DEV), job], root=False, sudo=True)
    assert (status, out, calls) == (1, "", [])
    assert len(err) == 1 and err[0].startswith(f"==> missing system packages for the build's HDF5 chunk decoders: "
                                               f"{' '.join(BUILD)}; install them with sudo ./dev system build")
    assert err[0].endswith(f"PELMA_WITHOUT_DECODERS=1 ./dev {job}")
