# Keeps Android.bp true to the CMake build (run by CTest as android_bp_lists_the_built_sources):
#   - every daemon source of either flavour (one path a line in SOURCES_FILE, relative to
#     SOURCE_DIR) is named in Android.bp, literally;
#   - every other source that CMake compiles for a test, tool, fuzzer or benchmark ("<path>
#     <target>" a line in BUILT_SOURCES_FILE, cmake/tavod_built_sources.cmake) is named in
#     Android.bp, literally or by a glob ("*" within a folder) outside an
#     exclude_srcs list;
#   - every path that Android.bp names (a quoted text with a "/" in it or a source, header,
#     init or export-list file name, not a compiler flag) exists; a path with "*" must match
#     at least one file;
#   - with BPFMT (the Blueprint formatter), Android.bp parses and is formatted as the
#     platform's tools format it.
#
#   cmake -DSOURCE_DIR=<top of the tree> -DSOURCES_FILE=<list> -DBUILT_SOURCES_FILE=<list>
#         [-DBPFMT=<bpfmt>] -P check_android_bp.cmake
if (NOT SOURCE_DIR OR NOT SOURCES_FILE OR NOT BUILT_SOURCES_FILE)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DSOURCES_FILE=... -DBUILT_SOURCES_FILE=..."
                      " -P check_android_bp.cmake")
endif()
set(bp_file ${SOURCE_DIR}/Android.bp)
if (NOT EXISTS ${bp_file})
  message(FATAL_ERROR "no Android.bp in ${SOURCE_DIR}")
endif()
file(READ ${bp_file} bp_text)
# Comments are not names: drop "//" comments before looking for quoted texts. A quoted text
# may hold escaped quotes (a -D flag with a string value).
string(REGEX REPLACE "//[^\n]*" "" bp_code "${bp_text}")
set(quoted_re "\"([^\"\\\n]|\\\\.)*\"")
string(REGEX MATCHALL "${quoted_re}" bp_quoted "${bp_code}")
set(bp_names "")
set(problems "")
foreach(quoted ${bp_quoted})
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" name "${quoted}")
  list(APPEND bp_names "${name}")
  if (name MATCHES "^-")
    continue()
  endif()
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

# Per module (a top-level block): the names it lists, its globs as regular expressions over
# a path, and what its exclude_srcs list takes out of those globs. A name only in an
# exclude_srcs list is not listed.
string(REPLACE ";" "," bp_modules "${bp_code}")
string(REPLACE "\n}" "\n};" bp_modules "${bp_modules}")
set(bp_listed "")
set(module_count 0)
foreach(module ${bp_modules})
  string(REGEX MATCH "exclude_srcs: *\\[[^]]*\\]" excluded_text "${module}")
  string(REGEX MATCHALL "${quoted_re}" excluded_quoted "${excluded_text}")
  string(REGEX REPLACE "\"" "" excluded "${excluded_quoted}")
  string(REGEX REPLACE "exclude_srcs: *\\[[^]]*\\]" "" listing "${module}")
  string(REGEX MATCHALL "${quoted_re}" listed_quoted "${listing}")
  set(globs "")
  foreach(quoted ${listed_quoted})
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" name "${quoted}")
    if (name MATCHES "\\*")
      string(REPLACE "." "\\." re "${name}")
      string(REPLACE "*" "[^/]*" re "${re}")
      list(APPEND globs "^${re}$")
    else()
      list(APPEND bp_listed "${name}")
    endif()
  endforeach()
  set(module_globs_${module_count} "${globs}")
  set(module_excluded_${module_count} "${excluded}")
  math(EXPR module_count "${module_count} + 1")
endforeach()

file(STRINGS ${BUILT_SOURCES_FILE} built_lines)
if (NOT built_lines)
  message(FATAL_ERROR "${BUILT_SOURCES_FILE} lists no source")
endif()
set(built_count 0)
foreach(line ${built_lines})
  string(REGEX REPLACE " .*$" "" src "${line}")
  string(REGEX REPLACE "^[^ ]* " "" target "${line}")
  math(EXPR built_count "${built_count} + 1")
  list(FIND bp_listed "${src}" at)
  if (NOT at LESS 0)
    continue()
  endif()
  set(matched FALSE)
  set(m 0)
  while (m LESS module_count AND NOT matched)
    list(FIND module_excluded_${m} "${src}" at)
    if (at LESS 0)
      foreach(re ${module_globs_${m}})
        if (src MATCHES "${re}")
          set(matched TRUE)
          break()
        endif()
      endforeach()
    endif()
    math(EXPR m "${m} + 1")
  endwhile()
  if (NOT matched)
    list(APPEND problems
         "${src} is built by CMake (target ${target}) but not listed in Android.bp")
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
message(STATUS "Android.bp lists all ${count} daemon sources and the ${built_count} sources"
               " of this build's targets; every path it names exists")
