# The compiled part, kivo._kivo, is cffi's: kivo_build.py says where it
# finds kivo.h and libkivo.so.1. Everything else is in pyproject.toml.
from setuptools import setup

setup(cffi_modules=["kivo_build.py:ffibuilder"])
