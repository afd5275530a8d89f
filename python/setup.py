"""Builds sharegauge._native with the project's own CMake build (the core,
the OS layer and the module, for the interpreter that runs this), so that
pip's offline install and the tests build it one way:
    pip install --no-index --no-build-isolation ./python
It needs cmake and a C++20 compiler, and the interpreter's headers
(python3-dev on Debian). Its sdist carries the project's sources that the
module builds from, under project/, so that a wheel builds from it too."""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
# An sdist's own copy of the project, or else the checkout around this folder.
BUNDLED = os.path.join(HERE, "project")
PROJECT = BUNDLED if os.path.exists(os.path.join(BUNDLED, "CMakeLists.txt")) else os.path.dirname(HERE)
# What the module's build reads of the project: its CMake files, the core,
# the watcher's view of a path, the package files that its configure reads.
PROJECT_PARTS = ["CMakeLists.txt", "LICENSE", "cmake", "include", "src", "view", "tools", "packaging",
                 "python/CMakeLists.txt", "python/pyproject.toml", "python/src", "python/sharegauge"]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = ["cmake", "-S", PROJECT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DSHAREGAUGE_BUILD_TESTS=OFF",
                     "-DSHAREGAUGE_BUILD_TOOLS=OFF", "-DSHAREGAUGE_BUILD_COLLECTD=OFF",
                     "-DSHAREGAUGE_BUILD_PYTHON=ON"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "sharegauge_python", "--parallel"], check=True)
        # The helper program that queries FUSE volumes, which the module finds beside itself.
        helper = os.path.join(build, "python", "sharegauge", "sharegauge-query")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = os.path.join(build, "python", "sharegauge", "_native" + suffix)
        if not os.path.exists(built):
            sys.exit(f"the build made no {built}: is this Python's development package installed?")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)
        shutil.copy(helper, os.path.dirname(target))


class SourceDistribution(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        ignored = shutil.ignore_patterns("__pycache__", "*.pyc")
        for part in PROJECT_PARTS:
            source, target = os.path.join(PROJECT, part), os.path.join(base_dir, "project", part)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.isdir(source):
                shutil.copytree(source, target, ignore=ignored)
            else:
                shutil.copyfile(source, target)


# The module only where the library builds it; elsewhere (Windows) the
# package reads Sharegauge.dll by ctypes.
modules = [Extension("sharegauge._native", sources=[])] if sys.platform.startswith("linux") else []
setup(packages=["sharegauge"], package_data={"sharegauge": ["py.typed", "*.pyi"]}, ext_modules=modules, cmdclass={"build_ext": CMakeBuild, "sdist": SourceDistribution})
