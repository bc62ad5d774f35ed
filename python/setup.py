"""Builds the quorvel package with its two shared libraries inside it: libquorvel (the four
routines, from ../src) and libquorvel_fit (the fit engine, from ../engine), compiled with the
system C++ compiler. Metadata lives in pyproject.toml."""
import concurrent.futures
import glob
import os
import re
import shlex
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

# Exact arithmetic in every build: no fused multiply-adds, no reassociation, whatever the
# compiler's defaults. The flags come after everything else on the command line.
EXACT = ["-ffp-contract=off", "-fno-fast-math"]
COMMON = ["-O2", "-fPIC", "-fvisibility=hidden"]


def _compiler(lang="c++"):
    if lang == "c":
        return shlex.split(os.environ.get("CC") or "cc")
    return shlex.split(os.environ.get("CXX") or "c++")


def _run(cmd):
    print(" ".join(shlex.quote(c) for c in cmd), flush=True)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise SystemExit(f"quorvel: the command above failed (exit {p.returncode}):\n{p.stdout}")
    if p.stdout.strip():
        print(p.stdout, end="")


def _flags_of(src, flags):
    """One set of flags for every file, as CMake gives them: the C standard for C files; C++17
    (with no exceptions or RTTI where asked) for C++. The AVX2 and AVX-512 kernels switch their
    instructions on in their own source, and run-time dispatch picks them on CPUs that have them."""
    name = os.path.basename(src)
    return list(flags["c"] if name.endswith(".c") else flags["c++"]) + COMMON + EXACT


def _compile_all(sources, flags, objdir):
    os.makedirs(objdir, exist_ok=True)
    jobs = []
    for src in sources:
        obj = os.path.join(objdir, os.path.basename(src) + ".o")
        lang = "c" if src.endswith(".c") else "c++"
        jobs.append((_compiler(lang) + ["-c", src, "-o", obj] + _flags_of(src, flags), obj))
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as ex:
        list(ex.map(_run, [cmd for cmd, _ in jobs]))
    return [obj for _, obj in jobs]


# Sources for Windows alone (the DLL's own entry point).
WINDOWS_ONLY = {"dllentry.c"}


def _sources(folder, what):
    found = sorted(f for f in glob.glob(os.path.join(ROOT, folder, "*.c*"))
                   if f.endswith((".c", ".cpp")) and os.path.basename(f) not in WINDOWS_ONLY)
    if not found:
        raise SystemExit(f"quorvel: no {what} sources in {os.path.join(ROOT, folder)}; the package "
                         "is built from a Quorvel source tree (pip install ./python from its root)")
    return found


def _project_version():
    """The version that CMake gives the libraries (project(Quorvel VERSION ...))."""
    try:
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            m = re.search(r"project\(\s*Quorvel\s+VERSION\s+([0-9.]+)", f.read())
    except OSError:
        m = None
    return m.group(1) if m else "unknown"


def build_libraries(outdir, tmpdir):
    """Compiles and links both libraries into outdir. ELF platforms only."""
    if sys.platform in ("win32", "darwin"):
        raise SystemExit("quorvel: setup.py builds the libraries for Linux (ELF) only; on "
                         f"{sys.platform} build them with CMake and set QUORVEL_LIBRARY")
    os.makedirs(outdir, exist_ok=True)
    cxx = _compiler()
    inc = os.path.join(ROOT, "include")

    core_inc = ["-I", inc, "-I", os.path.join(ROOT, "src")]
    core_objs = _compile_all(
        _sources("src", "library"),
        {"c": ["-std=c11"] + core_inc,
         "c++": ["-std=c++17", "-fno-exceptions", "-fno-rtti", "-fvisibility-inlines-hidden"]
         + core_inc},
        os.path.join(tmpdir, "core"))
    core = os.path.join(outdir, "libquorvel.so.1")
    link = cxx + ["-shared", "-o", core] + core_objs + [
        "-Wl,-soname,libquorvel.so.1", "-Wl,--as-needed", "-Wl,--no-undefined", "-static-libgcc"]
    core_map = os.path.join(ROOT, "src", "quorvel.map")
    if os.path.exists(core_map):  # exactly the four routines exported
        link.append("-Wl,--version-script=" + core_map)
    _run(link)

    eng_dir = os.path.join(ROOT, "engine")
    eng_common = ["-I", inc, "-I", os.path.join(eng_dir, "include"), "-I", eng_dir,
                  "-I", os.path.join(ROOT, "common"),
                  "-DQUORVEL_FIT_BUILD", f'-DQUORVEL_FIT_VERSION="{_project_version()}"',
                  "-pthread"]
    eng_objs = _compile_all(
        _sources("engine", "engine"),
        {"c": ["-std=c11"] + eng_common,
         "c++": ["-std=c++17", "-fvisibility-inlines-hidden"] + eng_common},
        os.path.join(tmpdir, "engine"))
    engine = os.path.join(outdir, "libquorvel_fit.so.1")
    # $ORIGIN: the engine finds libquorvel.so.1 beside itself, wherever the package lands.
    link = cxx + ["-shared", "-pthread", "-o", engine] + eng_objs + [
        "-L", outdir, "-l:libquorvel.so.1", "-Wl,-rpath,$ORIGIN",
        "-Wl,-soname,libquorvel_fit.so.1", "-Wl,--as-needed", "-Wl,--no-undefined"]
    eng_map = os.path.join(eng_dir, "quorvel_fit.map")
    if os.path.exists(eng_map):
        link.append("-Wl,--version-script=" + eng_map)
    _run(link)
    return [core, engine]


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        if self.dry_run:
            return
        tmp = os.path.join(os.path.dirname(os.path.abspath(self.build_lib)),
                           "quorvel-objects-" + sysconfig.get_platform())
        build_libraries(os.path.join(self.build_lib, "quorvel"), tmp)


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

setup(cmdclass=cmdclass, distclass=BinaryDistribution)
