# Third-party packages, all from Debian, plus ONNX Runtime from third_party/.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# ONNX Runtime: headers only at build time; the library is opened at run
# time (see src/common/onnx_runtime.cpp), so another build of it can be
# used without recompiling.
set(ZANTREL_ORT_DIR "${CMAKE_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime folder")
if(NOT EXISTS "${ZANTREL_ORT_DIR}/include/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime headers not found in ${ZANTREL_ORT_DIR}: run ./setup.sh first")
endif()
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE "${ZANTREL_ORT_DIR}/include")
target_compile_definitions(onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)

# Helper: all sub-folders of DIR that hold a CMakeLists.txt.
function(zantrel_add_subdirs DIR)
  file(GLOB children RELATIVE ${DIR} ${DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${DIR}/${child} AND EXISTS ${DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${DIR}/${child})
    endif()
  endforeach()
endfunction()

# cpp-httplib (compiled library from Debian): the test stand-ins' servers.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Boost.Asio and Boost.Beast (headers only): the REST server's engine.
find_package(Boost 1.74 REQUIRED)
