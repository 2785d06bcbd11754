# Lists every C and C++ source that a target of this build compiles, for the check that
# Android.bp names them all (cmake/check_android_bp.cmake): one "<path> <target>" a line,
# the path relative to the top of the tree. It walks the targets of every folder once the
# whole tree is configured, so a test, tool, fuzzer or benchmark added anywhere is in the list
# without a line here.
#
# Left out: the Android libraries' stand-ins of tests/android_host, which only the Android-
# flavour link check on a Debian host builds (a device build has the real libraries).

function(tavod_collect_built_sources dir out_var)
  set(lines "${${out_var}}")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if (type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    if (NOT sources)
      continue()
    endif()
    foreach(src ${sources})
      # Objects of another target ($<TARGET_OBJECTS:...>) are that target's sources.
      if (src MATCHES "^\\$<" OR NOT src MATCHES "\\.(c|cc|cpp)$")
        continue()
      endif()
      if (NOT IS_ABSOLUTE ${src})
        set(src ${target_dir}/${src})
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      if (rel MATCHES "^tests/android_host/")
        continue()
      endif()
      string(APPEND lines "${rel} ${target}\n")
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tavod_collect_built_sources(${subdir} lines)
  endforeach()
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

function(tavod_write_built_sources file)
  set(lines "")
  tavod_collect_built_sources(${CMAKE_SOURCE_DIR} lines)
  file(WRITE ${file} "${lines}")
endfunction()
