# Puts the shlibs.local of a cross build (debian_cross_package.cmake) where
# dpkg-shlibdeps looks for it: CPack runs dpkg-shlibdeps in its staging
# directory, and dpkg-shlibdeps reads debian/shlibs.local from there before
# any other shlibs or symbols file. Runs as a CPACK_PRE_BUILD_SCRIPTS, once
# the files are staged; the DEB generator leaves debian/ out of the package.
# The source package runs the same scripts on a copy of the sources, which
# must stay as they are.

if(CPACK_GENERATOR STREQUAL "DEB")
  file(MAKE_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/debian")
  file(COPY_FILE "${CPACK_KORTEL_SHLIBS_LOCAL}" "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local")
endif()
