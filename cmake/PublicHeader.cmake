# cmake -DHEADER=<path under src/> -DSOURCE_DIR=<src> -DOUT=<file>
#       -DPUBLIC_LIST=<file of public header paths> -P PublicHeader.cmake
# Writes the installed form of a public header: its includes of other
# headers of src/ ("common/json.h") become <zantrel/common/json.h>. Each of
# them must be a public header itself, or the build stops here.
file(READ "${SOURCE_DIR}/${HEADER}" text)
file(STRINGS "${PUBLIC_LIST}" public)
string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
foreach(line ${includes})
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${line}")
  list(FIND public "${included}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${HEADER} is a public header but includes ${included}, which is not one "
                        "(cmake/LibraryPackage.cmake lists the public headers)")
  endif()
endforeach()
string(REGEX REPLACE "#include \"([^\"]+)\"" "#include <zantrel/\\1>" text "${text}")
file(WRITE "${OUT}" "${text}")
