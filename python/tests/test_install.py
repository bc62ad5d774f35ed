"""pip install of the package into a fresh venv, the documented way, from a copy of the source
tree; then the installed package is used from outside the tree with no QUORVEL_* variable and
no PYTHONPATH, and must give the bits of the build under test."""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quorvel

from conftest import ROOT, hmm_z

SYSTEM_PYTHON = "/usr/bin/python3"
pytestmark = pytest.mark.filterwarnings("ignore::quorvel.QuorvelWarning")

USE = r"""
import importlib.metadata, json, sys
import numpy as np
import quorvel
z = np.fromfile(sys.argv[1])
f = quorvel.fit(z, series=np.arange(z.size) % 2)
p = quorvel.forward_backward(np.exp(-z * z / 2), np.exp(-(z - 2) ** 2 / 2),
                             [[0.9, 0.1], [0.3, 0.7]], [0.5, 0.5])
print(json.dumps({"package": quorvel.__file__, "library": quorvel.library_path(),
                  "engine": quorvel.engine_path(), "lfdr": f.lfdr.tobytes().hex(),
                  "qvalue": f.qvalue.tobytes().hex(), "pass": p.lfdr.tobytes().hex(),
                  "loglik": p.loglik.hex(), "version": quorvel.__version__,
                  "metadata_version": importlib.metadata.version("quorvel")}))
"""


def clean_env():
    return {k: v for k, v in os.environ.items()
            if not k.startswith("QUORVEL_") and k not in ("PYTHONPATH", "LD_LIBRARY_PATH",
                                                           "PYTHONHOME")}


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert p.returncode == 0, f"{cmd} failed:\n{p.stdout}\n{p.stderr}"
    return p.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if subprocess.run([SYSTEM_PYTHON, "-c", "import venv, ensurepip, setuptools, wheel"],
                      capture_output=True).returncode != 0:
        pytest.skip("needs Debian's python3-venv, python3-setuptools and python3-wheel")
    if not os.path.isdir(os.path.join(ROOT, "engine")) or not any(
            f.endswith(".cpp") for f in os.listdir(os.path.join(ROOT, "engine"))):
        pytest.skip("no engine sources in this tree (engine/*.cpp)")
    tmp = tmp_path_factory.mktemp("install")
    src = tmp / "src"
    ignore = shutil.ignore_patterns("build*", "*.egg-info", "__pycache__", ".venv")
    for part in ("include", "src", "engine", "common", "cmake", "python"):
        shutil.copytree(os.path.join(ROOT, part), src / part, ignore=ignore)
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), src / "CMakeLists.txt")
    venv = tmp / "venv"
    env = clean_env()
    run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(venv)], env=env)
    run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
         str(src / "python")], env=env, cwd=tmp)
    return tmp, venv, env


def test_installed_package_works_by_itself(installed, engine):
    tmp, venv, env = installed
    z, _ = hmm_z(1200, seed=31)
    z.tofile(tmp / "z.bin")
    elsewhere = tmp / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    out = json.loads(run([str(venv / "bin" / "python"), "-c", USE, str(tmp / "z.bin")],
                         env=env, cwd=elsewhere))
    pkg_dir = os.path.dirname(out["package"])
    assert pkg_dir.startswith(str(venv)), out["package"]
    assert out["library"] == os.path.join(pkg_dir, "libquorvel.so.1")
    assert out["engine"] == os.path.join(pkg_dir, "libquorvel_fit.so.1")

    # the same bits as the libraries of the build under test
    f = quorvel.fit(z, series=np.arange(z.size) % 2)
    p = quorvel.forward_backward(np.exp(-z * z / 2), np.exp(-(z - 2) ** 2 / 2),
                                 [[0.9, 0.1], [0.3, 0.7]], [0.5, 0.5])
    assert out["lfdr"] == f.lfdr.tobytes().hex()
    assert out["qvalue"] == f.qvalue.tobytes().hex()
    assert out["pass"] == p.lfdr.tobytes().hex() and out["loglik"] == p.loglik.hex()

    # one version, the project's: in the package's metadata and in its engine
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        project = re.search(r"project\(\s*Quorvel\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    assert out["version"] == project and out["metadata_version"] == project, out


def test_installed_libraries_export_and_link_as_they_should(installed):
    tmp, venv, env = installed
    pkg = run([str(venv / "bin" / "python"), "-c",
               "import os, quorvel; print(os.path.dirname(quorvel.__file__))"],
              env=env, cwd=tmp).strip()
    nm, readelf = shutil.which("nm"), shutil.which("readelf")
    if not nm or not readelf:
        pytest.skip("needs nm and readelf (Debian: binutils)")
    exported = [line.split()[-1] for line in run(
        [nm, "-D", "--defined-only", os.path.join(pkg, "libquorvel.so.1")]).splitlines()
        if line.split()[-2] in ("T", "W", "D", "B", "R", "i")]
    assert sorted(exported) == ["calAlpha", "calBeta", "calGamma", "calLfdr"], exported
    core_needs = run([readelf, "-d", os.path.join(pkg, "libquorvel.so.1")])
    assert "libstdc++" not in core_needs and "libgcc_s" not in core_needs, core_needs
    dyn = run([readelf, "-d", os.path.join(pkg, "libquorvel_fit.so.1")])
    assert "$ORIGIN" in dyn and "libquorvel.so.1" in dyn
    eng = run([nm, "-D", "--defined-only", os.path.join(pkg, "libquorvel_fit.so.1")])
    assert "quorvel_fit" in eng and "calAlpha" not in eng


def test_wheel_is_platform_specific(installed, tmp_path):
    tmp, venv, env = installed
    run([str(venv / "bin" / "pip"), "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "-w", str(tmp_path), str(tmp / "src" / "python")], env=env, cwd=tmp)
    wheels = [f for f in os.listdir(tmp_path) if f.endswith(".whl")]
    assert len(wheels) == 1 and "-none-any" not in wheels[0] and "linux" in wheels[0], wheels
    assert sys.platform.startswith("linux")


def _compile_flags(build, root):
    """{source relative to root: its compile command less the compiler} for the library's and
    the engine's sources in the CMake build in `build`, with both folders' names replaced."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    flags = {}
    for e in entries:
        rel = os.path.relpath(e["file"], root)
        if rel.split(os.sep)[0] in ("src", "engine"):
            command = e["command"].replace(build, "<build>").replace(root, "<root>")
            flags[rel] = shlex.split(command)[1:]
    return flags


def test_setup_compiles_what_cmake_compiles(installed):
    # The package's libraries are the CMake build's: the same sources, each with the same flags
    # (its own ones included), as the Release build under test.
    tmp, _, _ = installed
    build = os.environ.get("QUORVEL_BUILD_DIR")
    if not build or not os.path.exists(os.path.join(build, "compile_commands.json")):
        pytest.skip("needs QUORVEL_BUILD_DIR, a CMake build with compile_commands.json")
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = dict(re.findall(r"^(CMAKE_BUILD_TYPE|CMAKE_C_FLAGS|CMAKE_CXX_FLAGS|"
                                r"QUORVEL_SANITIZE):[A-Z]+=(.*)$", f.read(), re.M))
    if cache.get("CMAKE_BUILD_TYPE") != "Release" or any(
            cache.get(k) for k in ("CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS", "QUORVEL_SANITIZE")):
        pytest.skip(f"the build under test is not a plain Release build: {cache}")
    pip_build = next((tmp / "src" / "python" / "build").glob("quorvel-cmake-*")) / "build"
    got = _compile_flags(str(pip_build), str(tmp / "src"))
    want = _compile_flags(build, ROOT)
    assert sorted(got) == sorted(want)
    assert any(f.startswith("engine") for f in got) and any(f.startswith("src") for f in got)
    for source in want:
        assert got[source] == want[source], source
