"""Builds the quorvel package with its two shared libraries inside it: libquorvel (the four
routines, from ../src) and libquorvel_fit (the fit engine, from ../engine). They are built by the
project's own CMake build (../CMakeLists.txt, Release), so that the package gets the very sources,
flags and per-file options of `cmake --build`, and installed by its rule for the Python package.
The version is the one of ../CMakeLists.txt; the rest of the metadata lives in pyproject.toml."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # wheel is needed only to build wheels
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIBRARIES = ("libquorvel.so.1", "libquorvel_fit.so.1")


def _run(cmd):
    print(" ".join(shlex.quote(c) for c in cmd), flush=True)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.stdout.strip():
        print(p.stdout, end="", flush=True)
    if p.returncode != 0:
        raise SystemExit(f"quorvel: the command above failed (exit {p.returncode}):\n{p.stdout}")


def _project_version():
    """The project's version, as CMake gives it to the libraries (project(Quorvel VERSION ...))."""
    path = os.path.join(ROOT, "CMakeLists.txt")
    try:
        with open(path) as f:
            m = re.search(r"project\(\s*Quorvel\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", f.read())
    except OSError:
        m = None
    if not m:
        raise SystemExit(f"quorvel: no project(Quorvel VERSION ...) in {path}; the package is "
                         "built from a Quorvel source tree (pip install ./python from its root)")
    return m.group(1)


def _cmake():
    cmake = os.environ.get("CMAKE") or shutil.which("cmake")
    if not cmake:
        raise SystemExit("quorvel: the package's libraries are built with CMake (3.20 or later), "
                         "which is not on PATH (Debian: apt-get install cmake); or set CMAKE to it")
    return cmake


def build_libraries(outdir, workdir):
    """Configures and builds the project's libraries in workdir with CMake (the compilers and
    flags CMake would take: CC, CXX, CFLAGS, CXXFLAGS from the environment), installs them
    into a staging folder by the project's rule for the Python package, and copies the two
    libraries into outdir under their sonames. ELF platforms only."""
    if sys.platform in ("win32", "darwin"):
        raise SystemExit("quorvel: setup.py builds the libraries for Linux (ELF) only; on "
                         f"{sys.platform} build them with CMake and set QUORVEL_LIBRARY")
    cmake = _cmake()
    build, stage = os.path.join(workdir, "build"), os.path.join(workdir, "stage")
    _run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
          "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_APPS=OFF", "-DQUORVEL_BUILD_BENCH=OFF",
          "-DQUORVEL_PYTHON_DIR:STRING=python"])
    parallel = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else \
        ["--parallel", str(min(4, os.cpu_count() or 1))]
    _run([cmake, "--build", build] + parallel)
    shutil.rmtree(stage, ignore_errors=True)
    _run([cmake, "--install", build, "--prefix", stage])
    os.makedirs(outdir, exist_ok=True)
    built = []
    for name in LIBRARIES:
        # The real file, not the link: a wheel keeps no symbolic links.
        src = os.path.join(stage, "python", "quorvel", name)
        if not os.path.exists(src):
            raise SystemExit(f"quorvel: the CMake install made no {src}")
        dst = os.path.join(outdir, name)
        if os.path.lexists(dst):
            os.remove(dst)
        shutil.copyfile(os.path.realpath(src), dst)
        shutil.copymode(os.path.realpath(src), dst)
        built.append(dst)
    return built


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        if self.dry_run:
            return
        work = os.path.join(os.path.dirname(os.path.abspath(self.build_lib)),
                            "quorvel-cmake-" + sysconfig.get_platform())
        build_libraries(os.path.join(self.build_lib, "quorvel"), work)


class BinaryDistribution(Distribution):
    """The package carries native libraries: a platform wheel, installed to platlib."""

    def has_ext_modules(self):
        return True


cmdclass = {"build_py": BuildWithLibraries}

if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        # The libraries are called through ctypes, not the Python C API: one wheel serves every
        # Python 3 on this platform, but only this platform.
        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, plat = super().get_tag()
            return "py3", "none", plat

    cmdclass["bdist_wheel"] = PlatformWheel

setup(version=_project_version(), cmdclass=cmdclass, distclass=BinaryDistribution)
