# Release archives: `cmake --build build --target package` makes
# zantrel-anpr-<version>-linux-<arch>.tar.gz with one top folder holding
#   bin/           every program built under src/
#   lib/           every shared library and module built under src/, and the bundled ONNX Runtime
#   share/zantrel/ data files areas install there (install(FILES ... DESTINATION share/zantrel))
#   include/zantrel/, lib/cmake/ZantrelAnpr/, lib/pkgconfig/
#                  the libraries as a C++ package (LibraryPackage.cmake)
#   VERSION        the version text every program of the release reports
# Programs find lib/ through their RUNPATH $ORIGIN/../lib, so the folder works
# wherever it is unpacked.

# All targets defined in DIR and below.
function(zantrel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zantrel_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

zantrel_targets_below(${CMAKE_SOURCE_DIR}/src release_targets)
set(release_programs)
set(release_libraries)
foreach(target ${release_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    list(APPEND release_programs ${target})
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    list(APPEND release_libraries ${target})
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/LibraryPackage.cmake)  # installs the package's own libraries
list(REMOVE_ITEM release_libraries ${package_targets})
install(TARGETS ${release_programs} RUNTIME DESTINATION bin)
install(TARGETS ${release_libraries} LIBRARY DESTINATION lib)
install(FILES "${ZANTREL_ORT_DIR}/lib/libonnxruntime.so.1" DESTINATION lib)

# Kept out of the build tree's top folder on purpose: a VERSION beside lib/
# is what marks a release (see src/common/version.h).
file(WRITE "${CMAKE_BINARY_DIR}/release/VERSION" "${PROJECT_VERSION}\n")
install(FILES "${CMAKE_BINARY_DIR}/release/VERSION" DESTINATION .)

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" release_platform)
set(CPACK_GENERATOR "TGZ")
set(CPACK_PACKAGE_NAME "zantrel-anpr")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "zantrel-anpr-${PROJECT_VERSION}-${release_platform}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
# The release archive holds no absolute paths.
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(ZANTREL_RELEASE_ARCHIVE_NAME "${CPACK_PACKAGE_FILE_NAME}.tar.gz")
include(CPack)
