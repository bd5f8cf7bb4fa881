# 64-bit ARM (Debian arm64): a Raspberry Pi 3, 4 or 5 with a 64-bit system,
# most ARM gateways. Needs crossbuild-essential-arm64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(KORTEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross_toolchain.cmake)
