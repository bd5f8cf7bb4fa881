# CPack installs the project into its staging directory with the build
# tree's own install script, which rewrites <build>/install_manifest.txt with
# the staged files. Before that install, keep the manifest of the last real
# install aside, so that packaging never changes what "make uninstall" removes.
# Runs as CPACK_INSTALL_SCRIPTS; cpack_manifest_restore.cmake puts it back.

set(manifest "${CPACK_KORTEL_INSTALL_MANIFEST}")
set(kept "${manifest}.kept-by-cpack")
file(REMOVE "${kept}" "${kept}.none")
if(EXISTS "${manifest}")
  file(RENAME "${manifest}" "${kept}")
else()
  file(TOUCH "${kept}.none")
endif()
