"""Builds sharegauge._native with the project's own CMake build (the core,
the OS layer and the module, for the interpreter that runs this), so that
pip's offline install and the tests build it one way:
    pip install --no-index --no-build-isolation ./python
It needs cmake and a C++20 compiler, and the interpreter's headers
(python3-dev on Debian)."""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


# The module only where the library builds it; elsewhere (Windows) the
# package reads Sharegauge.dll by ctypes.
modules = [Extension("sharegauge._native", sources=[])] if sys.platform.startswith("linux") else []
setup(packages=["sharegauge"], package_data={"sharegauge": ["py.typed", "*.pyi"]}, ext_modules=modules, cmdclass={"build_ext": CMakeBuild})
