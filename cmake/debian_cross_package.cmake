# The Debian package of a cross build (a toolchain file of cmake/), included
# before CPack. Left to itself, CPack would label the package with the build
# machine's architecture, which it asks dpkg for, and dpkg-shlibdeps would
# find neither the target's libraries nor their Debian names: the cross
# toolchain's copies under /usr/<triplet> belong to packages such as
# libc6-arm64-cross, whose shlibs files name "libc6:arm64". So:
# - the architecture is the Debian name of the compiler's target;
# - dpkg-shlibdeps searches the target's root for the libraries;
# - a shlibs.local made from those shlibs files, less the architecture
#   qualifier, gives the names the packages have on the target machine
#   (libc6, libgcc-s1, libstdc++6) and their minimum versions.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE kortel_target_triplet
                OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

find_program(KORTEL_DPKG_ARCHITECTURE dpkg-architecture)
if(NOT KORTEL_DPKG_ARCHITECTURE)
  message(FATAL_ERROR "The package of a cross build needs dpkg-architecture (dpkg-dev).")
endif()
execute_process(COMMAND ${KORTEL_DPKG_ARCHITECTURE} -t${kortel_target_triplet} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE KORTEL_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT KORTEL_DEB_ARCH)
  message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${kortel_target_triplet}.")
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORTEL_DEB_ARCH})

set(KORTEL_TARGET_ROOT /usr/${kortel_target_triplet} CACHE PATH
    "The target's loader and libraries, as the cross toolchain installs them")

if(KORTEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KORTEL_TARGET_ROOT}/lib)
  file(GLOB kortel_cross_shlibs /var/lib/dpkg/info/*-${KORTEL_DEB_ARCH}-cross.shlibs)
  if(NOT kortel_cross_shlibs)
    message(FATAL_ERROR "No shlibs file of a ${KORTEL_DEB_ARCH} cross library in "
                        "/var/lib/dpkg/info: is crossbuild-essential-${KORTEL_DEB_ARCH} installed?")
  endif()
  set(kortel_shlibs_local "")
  foreach(shlibs IN LISTS kortel_cross_shlibs)
    file(READ ${shlibs} entries)
    string(REPLACE ":${KORTEL_DEB_ARCH}" "" entries "${entries}")
    string(APPEND kortel_shlibs_local "${entries}")
  endforeach()
  set(CPACK_KORTEL_SHLIBS_LOCAL ${CMAKE_BINARY_DIR}/cross-shlibs.local)
  file(WRITE ${CPACK_KORTEL_SHLIBS_LOCAL} "${kortel_shlibs_local}")
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_cross_shlibs.cmake)
endif()
