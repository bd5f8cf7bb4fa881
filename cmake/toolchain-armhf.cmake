# 32-bit ARM with hardware floating point (Debian armhf, ARMv7 and later): a
# Raspberry Pi 2 or later with a 32-bit system, DIN-rail PCs with a
# Cortex-A CPU. Needs crossbuild-essential-armhf.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(KORTEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross_toolchain.cmake)
