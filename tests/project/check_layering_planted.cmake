# The layering check refuses what it should: on a copy of src/, each row
# plants one file with one include its layer may not see, and the check must
# fail naming that file. The untouched copy must pass.
#
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P check_layering_planted.cmake

cmake_minimum_required(VERSION 3.25)

# layer|include line ("layer" may be a directory the check does not know)
set(rows
  "platform|#include \"core/message.h\""
  "core|#include \"protocol/protocol_event.h\""
  "protocol|#include \"reliability/deduplicator.h\""
  "protocol|#include \"group_mesh/group_mesh.h\""
  "protocol|#include \"data_sync/data_sync.h\""
  "sealed|#include \"mls/mls_error.h\""
  "transport|#include <engine/velkor.h>"
  "group_mesh|  #include \"engine/velkor.h\""
  "mls|# include \"ffi/api/velkor_api.h\""
  "telemetry|#include \"datastore/data_store.h\""
  "datastore|#include \"ffi/api/velkor_api.h\""
  "datastore|#include \"transport/transport.h\""
  "datastore|#include \"data_sync/data_sync.h\""
  "data_sync|\t#include \"engine/velkor.h\""
  "docengine|#include \"protocol/log_targets.h\""
  "engine|#include \"ffi/api/velkor_api.h\""
  "engine|#include \"docengine/doc.h\""
  "ffi|#include <docengine/doc.h>"
  "file_store|#include \"../engine/velkor.h\""
  "unplaced|#include \"platform/base/bytes.h\"")

set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${tree})
file(COPY ${SOURCE_DIR}/src DESTINATION ${tree})
set(check ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${check} RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the untouched copy fails the check:\n${output}")
endif()

set(missed "")
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} layer)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${row}" ${after} -1 line)
  string(REPLACE "\\t" "\t" line "${line}")
  set(planted ${tree}/src/${layer}/planted_include.h)
  set(existed TRUE)
  if(NOT IS_DIRECTORY ${tree}/src/${layer})
    set(existed FALSE)
  endif()
  file(WRITE ${planted} "#pragma once\n${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${check} RESULT_VARIABLE result ERROR_VARIABLE output)
  if(existed)
    file(REMOVE ${planted})
  else()
    file(REMOVE_RECURSE ${tree}/src/${layer})
  endif()
  if(result EQUAL 0 OR NOT output MATCHES "src/${layer}/")
    string(APPEND missed "  src/${layer}: ${line}\n")
  endif()
endforeach()

if(missed)
  message(FATAL_ERROR "The layering check let these planted includes pass:\n${missed}")
endif()
