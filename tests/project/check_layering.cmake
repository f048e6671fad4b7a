# Fails when a source under src/ includes a header of a layer above its own.
# Layers run one way: platform <- core <- protocol <- components <- engine <- ffi;
# the document engine sees only the platform.
#
#   cmake -DSOURCE_DIR=<repo> -P check_layering.cmake

cmake_minimum_required(VERSION 3.25)

set(components transport sealed mls delivery reliability services file_store file_transfer)

# directory under src/ -> include roots it must not use ("ALL_BUT:" lists the only allowed ones)
set(rule_platform "ALL_BUT:platform")
set(rule_core "ALL_BUT:platform;core")
set(rule_docengine "ALL_BUT:platform;docengine")
set(rule_protocol transport engine ffi docengine)
set(rule_engine ffi docengine)
foreach(component IN LISTS components)
  set(rule_${component} engine ffi docengine)
endforeach()
list(APPEND rule_sealed mls)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.c)
set(violations "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT DEFINED rule_${layer})
    continue()
  endif()
  set(rule "${rule_${layer}}")
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^#include \"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"/]+)/.*" "\\1" root "${line}")
    if(rule MATCHES "^ALL_BUT:")
      string(REPLACE "ALL_BUT:" "" allowed "${rule}")
      if(root IN_LIST allowed)
        continue()
      endif()
    elseif(NOT root IN_LIST rule)
      continue()
    endif()
    string(APPEND violations "  src/${source}: ${line}\n")
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the layering:\n${violations}")
endif()
