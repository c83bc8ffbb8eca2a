"""Build backend of the klex package: compiles klex._klex with setuptools' build_ext and writes
the wheel itself, so that pip needs nothing beyond setuptools and a C compiler.

Where libklex and libquor are found, in this order:
  KLEX_BUILD_DIR=/path/to/build/release   a CMake build tree of this repository (headers from
                                          the source tree it was configured from)
  pkg-config klex quor                    an installed prefix (PKG_CONFIG_PATH=PREFIX/lib/pkgconfig)
The module records the library directory as its run path, so it loads without LD_LIBRARY_PATH.
It links libklex and libquor only: zlib's calls are reached through klex.h's z_ names, which
the system libz does not define, so no other library can answer them.
"""
import base64
import hashlib
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

NAME = "klex"
VERSION = "1.0.0"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # python/
PACKAGE_DIR = os.path.join(ROOT, "src", NAME)
EXT_DIR = os.path.join(ROOT, "src", "_klex")  # the C sources of klex._klex


def _from_build_tree(build_dir):
    build_dir = os.path.abspath(build_dir)
    source_dir = os.path.dirname(ROOT)
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
        if m:
            source_dir = m.group(1)
    if not os.path.exists(os.path.join(build_dir, "libklex.so.1")):
        raise SystemExit(f"KLEX_BUILD_DIR={build_dir} holds no libklex.so.1: build it first")
    return [os.path.join(source_dir, "include")], [build_dir]


def _from_pkg_config():
    def ask(*args):
        try:
            out = subprocess.run(["pkg-config", *args, "klex", "quor"], check=True,
                                 capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError) as e:
            raise SystemExit("libklex not found: set KLEX_BUILD_DIR to a build tree, or "
                             "PKG_CONFIG_PATH to PREFIX/lib/pkgconfig of an installed one "
                             f"({e})") from None
        return shlex.split(out)

    includes = [f[2:] for f in ask("--cflags-only-I") if f.startswith("-I")]
    # Directories only: the libraries named are klex and quor, not the zlib that klex.pc
    # requires for its header.
    libdirs = [f[2:] for f in ask("--libs-only-L") if f.startswith("-L")]
    if not libdirs:
        libdirs = [ask("--variable=libdir")[0]]
    return [os.path.realpath(d) for d in includes], [os.path.realpath(d) for d in libdirs]


def _extension():
    from setuptools import Extension

    build_dir = os.environ.get("KLEX_BUILD_DIR")
    include_dirs, library_dirs = (_from_build_tree(build_dir) if build_dir
                                  else _from_pkg_config())
    return Extension(
        "klex._klex",
        sources=sorted(os.path.join(EXT_DIR, f) for f in os.listdir(EXT_DIR) if f.endswith(".c")),
        depends=sorted(os.path.join(EXT_DIR, f) for f in os.listdir(EXT_DIR) if f.endswith(".h")),
        include_dirs=include_dirs,
        library_dirs=library_dirs,
        libraries=["klex", "quor"],
        runtime_library_dirs=library_dirs,
        # Hidden: the files' shared names stay inside the module, its init alone exported.
        extra_compile_args=["-std=gnu11", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror",
                            "-Wno-missing-field-initializers", "-Wno-cast-function-type"],
    )


def _compile(out_dir):
    from setuptools import Distribution

    dist = Distribution({"name": NAME, "ext_modules": [_extension()]})
    cmd = dist.get_command_obj("build_ext")
    cmd.build_lib = out_dir
    cmd.build_temp = os.path.join(out_dir, "tmp")
    cmd.ensure_finalized()
    cmd.run()
    return cmd.get_ext_fullpath("klex._klex")


def _tag():
    impl = "cp" if sys.implementation.name == "cpython" else sys.implementation.name[:2]
    ver = f"{sys.version_info[0]}{sys.version_info[1]}"
    abi = f"{impl}{ver}{getattr(sys, 'abiflags', '')}"
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}{ver}-{abi}-{plat}"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
            "Summary: zlib and gzip modules that write QUOR frames through libklex\n"
            "Requires-Python: >=3.10\n")


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = f"{NAME}-{VERSION}.dist-info"
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag = _tag()
    name = f"{NAME}-{VERSION}-{tag}.whl"
    info = f"{NAME}-{VERSION}.dist-info"
    records = []

    def add(zf, arcname, data):
        zf.writestr(arcname, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        records.append(f"{arcname},sha256={digest},{len(data)}")

    with tempfile.TemporaryDirectory() as tmp:
        ext_path = _compile(tmp)
        with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                             zipfile.ZIP_DEFLATED) as zf:
            for entry in sorted(os.listdir(PACKAGE_DIR)):
                if entry.endswith((".py", ".pyi")) or entry == "py.typed":
                    with open(os.path.join(PACKAGE_DIR, entry), "rb") as f:
                        add(zf, f"{NAME}/{entry}", f.read())
            with open(ext_path, "rb") as f:
                add(zf, f"{NAME}/{os.path.basename(ext_path)}", f.read())
            add(zf, f"{info}/METADATA", _metadata().encode())
            add(zf, f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: klex_build\n"
                                      f"Root-Is-Purelib: false\nTag: {tag}\n").encode())
            records.append(f"{info}/RECORD,,")
            zf.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
    return name
