# The libraries as a C++ package for programs of their own (docs/library.md).
# `cmake --install build --prefix P` and the release archive add to the
# release layout (Packaging.cmake):
#   include/zantrel/...                    the public headers below
#   lib/cmake/ZantrelAnpr/                 find_package(ZantrelAnpr CONFIG): ZantrelAnpr::pipeline, ...
#   lib/pkgconfig/zantrel-anpr.pc          pkg-config --cflags --libs zantrel-anpr
# ONNX Runtime needs no header in a program: the inference library opens
# lib/libonnxruntime.so.1 beside itself at run time (src/inference/onnx_runtime.h),
# which the release installs anyway.

# The headers a program needs for the package's entry points (pipeline,
# detectors, recognisers, regions, vehicle-attribute clients) and what they
# include, by their path under src/. Installed, their includes of each other
# read <zantrel/...>; a public header that includes any other header of
# src/ stops the build (cmake/PublicHeader.cmake), so internal headers stay
# out.
set(ZANTREL_PUBLIC_HEADERS
  common/errors.h
  common/json.h
  imaging/picture.h
  inference/tensor.h
  inference/threads.h
  pipeline/model_api.h
  pipeline/pipeline.h
  detection/backends/plate_detector.h
  detection/backends/tensor.h
  detection/legacy/legacy_decoding.h
  detection/legacy/legacy_detector.h
  detection/legacy/legacy_engine.h
  detection/v14/detector_v14.h
  detection/v16/detector_v16.h
  recognition/encoder_decoder/custom_tokenizer.h
  recognition/encoder_decoder/dot_map.h
  recognition/encoder_decoder/engine.h
  recognition/encoder_decoder/plate_ocr.h
  recognition/image_prep/custom_image_processor.h
  recognition/generations/ocr_v1x_base.h
  recognition/generations/ocr_warnings.h
  recognition/generations/plate_ocr_v14.h
  recognition/generations/plate_ocr_v15.h
  recognition/generations/plate_ocr_v16.h
  recognition/regions/region_names.h
  recognition/select/plate_ocr_select.h
  vehicle_attributes/cloud/mmc_cloud.h
  vehicle_attributes/local/mmc_local.h
)

set(public_list "${CMAKE_BINARY_DIR}/include/public_headers.txt")
string(REPLACE ";" "\n" public_lines "${ZANTREL_PUBLIC_HEADERS}")
file(CONFIGURE OUTPUT "${public_list}" CONTENT "${public_lines}\n")
set(public_outputs)
foreach(header ${ZANTREL_PUBLIC_HEADERS})
  set(out "${CMAKE_BINARY_DIR}/include/zantrel/${header}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src
            -DOUT=${out} -DPUBLIC_LIST=${public_list} -P ${PROJECT_SOURCE_DIR}/cmake/PublicHeader.cmake
    DEPENDS "${PROJECT_SOURCE_DIR}/src/${header}" "${PROJECT_SOURCE_DIR}/cmake/PublicHeader.cmake" "${public_list}"
    COMMENT "Public header zantrel/${header}"
    VERBATIM)
  list(APPEND public_outputs "${out}")
  get_filename_component(folder "${header}" DIRECTORY)
  install(FILES "${out}" DESTINATION include/zantrel/${folder})
endforeach()
add_custom_target(zantrel_public_headers ALL DEPENDS ${public_outputs})

# The libraries behind those headers, with their names in the package
# (net only because models and the vehicle-attribute clients load it).
set(ZANTREL_PACKAGE_LIBRARIES
  anpr_pipeline:pipeline
  plate_detector:detector
  plate_detector_v14:detector_v14
  plate_detector_v16:detector_v16
  detector_common:detector_common
  plate_ocr:ocr
  ocr_image_prep:ocr_image_prep
  plate_ocr_common:ocr_common
  plate_ocr_v14:ocr_v14
  plate_ocr_v15:ocr_v15
  plate_ocr_v16:ocr_v16
  plate_ocr_select:ocr_select
  region_names:regions
  vehicle_attr_cloud:mmc_cloud
  vehicle_attr_local:mmc_local
  anpr_models:models
  zantrel_net:net
  zantrel_inference:inference
  zantrel_imaging:imaging
  zantrel_common:common
)
set(package_targets)
set(pc_libs)
foreach(pair ${ZANTREL_PACKAGE_LIBRARIES})
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 target)
  list(GET pair 1 name)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  list(APPEND package_targets ${target})
  string(APPEND pc_libs " -l${target}")
endforeach()
# Every public header is C++20 (std::span, designated initialisers).
target_compile_features(zantrel_common INTERFACE cxx_std_20)
install(TARGETS ${package_targets} EXPORT ZantrelAnprTargets
  LIBRARY DESTINATION lib
  INCLUDES DESTINATION include)
install(EXPORT ZantrelAnprTargets NAMESPACE ZantrelAnpr:: DESTINATION lib/cmake/ZantrelAnpr)

# OpenCV as the libraries found it: its own CMake package, or (Debian's
# per-module packages ship none) the headers and libraries directly.
# pkg-config users get its folders as system headers (-isystem), as CMake
# users do through the imported targets: a program's own warnings must not
# drown in the ones of OpenCV's headers (C++20 deprecates the enum arithmetic
# they do). The compiler's own folders are left out (-isystem /usr/include
# would break the standard library's #include_next).
get_target_property(imaging_links zantrel_imaging INTERFACE_LINK_LIBRARIES)
if(NOT "zantrel_opencv_core" IN_LIST imaging_links)
  set(ZANTREL_OPENCV_PACKAGE TRUE)
  get_directory_property(opencv_dirs DIRECTORY ${PROJECT_SOURCE_DIR}/src/imaging DEFINITION OpenCV_INCLUDE_DIRS)
else()
  set(ZANTREL_OPENCV_PACKAGE FALSE)
  set(opencv_dirs ${ZANTREL_OPENCV_INCLUDE})
endif()
set(pc_opencv_cflags "")
foreach(dir ${opencv_dirs})
  if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND pc_opencv_cflags " -isystem ${dir}")
  endif()
endforeach()
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZantrelAnprConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZantrelAnprConfig.cmake
  INSTALL_DESTINATION lib/cmake/ZantrelAnpr)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZantrelAnprConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZantrelAnprConfig.cmake
              ${CMAKE_BINARY_DIR}/package/ZantrelAnprConfigVersion.cmake
        DESTINATION lib/cmake/ZantrelAnpr)

# pkg-config: the same libraries; the prefix is found from the file's own
# place, so an unpacked release works wherever it lies.
pkg_check_modules(ZANTREL_PC_JSON QUIET nlohmann_json)
set(pc_requires "")
if(ZANTREL_PC_JSON_FOUND)
  set(pc_requires "nlohmann_json")
endif()
set(ZANTREL_PC_REQUIRES "${pc_requires}")
set(ZANTREL_PC_CFLAGS "${pc_opencv_cflags}")
set(ZANTREL_PC_LIBS "${pc_libs} -lopencv_imgproc -lopencv_core -pthread")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zantrel-anpr.pc.in ${CMAKE_BINARY_DIR}/package/zantrel-anpr.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zantrel-anpr.pc DESTINATION lib/pkgconfig)
