# Cross-builds for 64-bit ARM Linux with Debian's cross compiler
# (apt-get install g++-aarch64-linux-gnu; or scripts/install-test-tools arm64):
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     --toolchain cmake/aarch64-linux-gnu.cmake && cmake --build build-arm64
#
# The executables are static, as on x86-64, so they run on any arm64 Linux;
# qemu-aarch64-static runs them on an x86-64 machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
