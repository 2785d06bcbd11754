# Keeps Android.bp true to the CMake build (run by CTest as android_bp_lists_the_daemon_sources):
#   - every daemon source that CMake builds (one path a line in SOURCES_FILE, relative to
#     SOURCE_DIR) is named in Android.bp, literally;
#   - every path that Android.bp names (a quoted text with a "/" in it or a source, header,
#     init or export-list file name) exists; a path with "*" must match at least one file;
#   - with BPFMT (the Blueprint formatter), Android.bp parses and is formatted as the
#     platform's tools format it.
#
#   cmake -DSOURCE_DIR=<top of the tree> -DSOURCES_FILE=<list> [-DBPFMT=<bpfmt>]
#         -P check_android_bp.cmake
if (NOT SOURCE_DIR OR NOT SOURCES_FILE)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DSOURCES_FILE=... -P check_android_bp.cmake")
endif()
set(bp_file ${SOURCE_DIR}/Android.bp)
if (NOT EXISTS ${bp_file})
  message(FATAL_ERROR "no Android.bp in ${SOURCE_DIR}")
endif()
file(READ ${bp_file} bp_text)
# Comments are not names: drop "//" comments before looking for quoted texts.
string(REGEX REPLACE "//[^\n]*" "" bp_code "${bp_text}")
string(REGEX MATCHALL "\"[^\"\n]*\"" bp_quoted "${bp_code}")

set(bp_names "")
set(problems "")
foreach(quoted ${bp_quoted})
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" name "${quoted}")
  list(APPEND bp_names "${name}")
  if (name MATCHES "/" OR name MATCHES "\\.(cpp|h|rc|dynlist)$")
    if (name MATCHES "\\*")
      file(GLOB matches ${SOURCE_DIR}/${name})
      if (NOT matches)
        list(APPEND problems "Android.bp names \"${name}\", which matches no file")
      endif()
    elseif (NOT EXISTS ${SOURCE_DIR}/${name})
      list(APPEND problems "Android.bp names \"${name}\", which does not exist")
    endif()
  endif()
endforeach()

file(STRINGS ${SOURCES_FILE} daemon_sources)
if (NOT daemon_sources)
  message(FATAL_ERROR "${SOURCES_FILE} lists no daemon source")
endif()
foreach(src ${daemon_sources})
  list(FIND bp_names "${src}" at)
  if (at LESS 0)
    list(APPEND problems "${src} is built by CMake but not listed in Android.bp")
  endif()
endforeach()

if (BPFMT)
  execute_process(COMMAND ${BPFMT} -d ${bp_file} RESULT_VARIABLE bpfmt_rc
                  OUTPUT_VARIABLE bpfmt_out ERROR_VARIABLE bpfmt_err)
  if (NOT bpfmt_rc EQUAL 0)
    list(APPEND problems "Android.bp does not parse: ${bpfmt_err}")
  elseif (NOT bpfmt_out STREQUAL "")
    list(APPEND problems "Android.bp is not formatted as bpfmt formats it:\n${bpfmt_out}")
  endif()
endif()

if (problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Android.bp is out of step with the tree:\n  ${text}")
endif()
list(LENGTH daemon_sources count)
message(STATUS "Android.bp lists all ${count} daemon sources; every path it names exists")
