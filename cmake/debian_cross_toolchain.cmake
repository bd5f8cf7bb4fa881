# The part that Debian's cross toolchains have in common; a toolchain file of
# cmake/ sets KORTEL_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then includes
# this. crossbuild-essential-<arch> installs <triplet>-gcc and <triplet>-g++,
# and the target's C and C++ libraries under /usr/<triplet>, which stands in
# for the target's root here: headers and libraries come from there, programs
# (cmake, the Python of the tests) from the build machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KORTEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORTEL_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KORTEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
