# Fails when a source under src/ includes a header of a layer it may not see.
# Layers run one way: platform <- core <- protocol <- components <- engine <- ffi.
# The document engine sees only the platform; the data layer (datastore, then
# data_sync) sits over it and beside the components, and reaches the engine
# only through the ports the engine implements. Every directory under src/
# must be placed here, and every include form counts: "..." and <...>,
# indented or with blanks after the '#'.
#
#   cmake -DSOURCE_DIR=<repo> -P check_layering.cmake

cmake_minimum_required(VERSION 3.25)

set(components transport sealed mls delivery reliability services file_store file_transfer telemetry group_mesh)

# directory under src/ -> the directories under src/ its files may include
set(allow_platform platform)
set(allow_docengine platform docengine)
set(allow_core platform core)
set(allow_protocol platform core protocol)
foreach(component IN LISTS components)
  set(allow_${component} platform core protocol ${components})
endforeach()
# Sealed envelopes are opened by the MLS component, never the other way.
list(REMOVE_ITEM allow_sealed mls)
set(allow_datastore platform core protocol docengine datastore)
set(allow_data_sync platform core protocol docengine datastore data_sync)
set(allow_engine platform core protocol ${components} datastore data_sync engine)
set(allow_ffi ${allow_engine} ffi)
# Files directly under src/ anchor the shared library.
set(allow_. ${allow_ffi})

file(GLOB layers LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
set(violations "")
foreach(layer IN LISTS layers)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${layer} AND NOT DEFINED allow_${layer})
    string(APPEND violations "  src/${layer}/: a directory the layering does not place\n")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.c)
set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
foreach(source IN LISTS sources)
  if(source MATCHES "/")
    string(REGEX MATCH "^[^/]+" layer "${source}")
  else()
    set(layer .)
  endif()
  if(NOT DEFINED allow_${layer})
    continue()  # reported above
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "${include_line}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "${include_line}.*" "\\1" path "${line}")
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND violations "  src/${source}: ${line} (a relative path out of its directory)\n")
      continue()
    endif()
    if(NOT path MATCHES "/")
      continue()  # a header of its own directory or of the system
    endif()
    string(REGEX MATCH "^[^/]+" root "${path}")
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${root})
      continue()  # a library outside src/ (fmt/, openssl/, velkor/, ...)
    endif()
    if(NOT root IN_LIST allow_${layer})
      string(APPEND violations "  src/${source}: ${line}\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the layering:\n${violations}")
endif()
