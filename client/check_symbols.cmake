# Keeps the client library's interface what was released (run by CTest as
# client_library_exports_what_its_baseline_lists):
#   - the dynamic symbols libtavoclient.so defines, with their version nodes, are exactly
#     those of the kept baseline (client/tavoclient.symbols): a symbol gone or changed breaks
#     every program built against the last release, and a new one is added to the baseline
#     (with a new version node) on purpose;
#   - the static archive defines no global symbol but the C API's.
#
#   cmake -DNM=<nm> -DSHARED=<libtavoclient.so> -DSTATIC=<libtavoclient.a>
#         -DBASELINE=<tavoclient.symbols> -P check_symbols.cmake
cmake_minimum_required(VERSION 3.16)
if (NOT NM OR NOT SHARED OR NOT STATIC OR NOT BASELINE)
  message(FATAL_ERROR "usage: cmake -DNM=... -DSHARED=... -DSTATIC=... -DBASELINE=..."
                      " -P check_symbols.cmake")
endif()

# The third column of nm's lines: the names.
function(defined_names out)
  execute_process(COMMAND ${NM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  ERROR_VARIABLE err)
  if (NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if (line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
      set(name "${CMAKE_MATCH_1}")
      # A version node itself: GNU nm names it alone, llvm-nm as NODE@@NODE.
      if (name MATCHES "^([^@]+)@@([^@]+)$" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
        set(name "${CMAKE_MATCH_1}")
      endif()
      list(APPEND names "${name}")
    endif()
  endforeach()
  list(SORT names)
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

defined_names(exported -D --defined-only ${SHARED})
file(STRINGS ${BASELINE} baseline_lines)
set(baseline "")
foreach(line IN LISTS baseline_lines)
  if (NOT line MATCHES "^#" AND NOT line STREQUAL "")
    list(APPEND baseline "${line}")
  endif()
endforeach()
list(SORT baseline)

set(problems "")
foreach(name IN LISTS baseline)
  if (NOT name IN_LIST exported)
    string(APPEND problems "  ${name} is in the baseline but not exported (an ABI break)\n")
  endif()
endforeach()
foreach(name IN LISTS exported)
  if (NOT name IN_LIST baseline)
    string(APPEND problems "  ${name} is exported but not in the baseline\n")
  endif()
endforeach()

defined_names(archive_globals -g --defined-only ${STATIC})
foreach(name IN LISTS archive_globals)
  if (NOT name MATCHES "^tavoc_")
    string(APPEND problems "  the static archive exports ${name}\n")
  endif()
endforeach()

if (problems)
  message(FATAL_ERROR "the client library's interface is out of step:\n${problems}")
endif()
