# Runs tools/check_layers.cmake over small trees of one source file each and fails
# when it passes an include it must refuse or refuses one it must pass.
#   cmake -DCHECK=<tools/check_layers.cmake> -DWORK=<scratch folder> -P check_layers_cases.cmake
# Each case: the file's path | the header it includes | pass or fault.
set(cases
    "runner/host/a.cpp|runner/host/internal.h|pass"
    "runner/host/a.cpp|ofx/ofx_abi.h|pass"
    "runner/host/a.cpp|core/cube.h|fault"
    "runner/host/a.cpp|core/large_buffer.h|pass"
    "runner/host/a.cpp|runner/cli/image_io.h|fault"
    "runner/host/a.cpp|host/presets.h|fault"
    "runner/cli/a.cpp|runner/host/runner.h|pass"
    "runner/cli/a.cpp|runner/cli/sequence.h|pass"
    "runner/cli/a.cpp|core/file_replace.h|pass"
    "runner/cli/a.cpp|pipeline/builder.h|fault"
    "runner/cli/a.cpp|match/match_driver.h|fault"
    "runner/a.cpp|ofx/ofx_abi.h|fault"
    "runner/other/a.cpp|ofx/ofx_abi.h|fault"
    "core/a.cpp|runner/host/runner.h|fault"
    "host/a.cpp|runner/host/runner.h|fault"
    "host/a.cpp|match/match_driver.h|pass")

set(wrong "")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 source)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  file(REMOVE_RECURSE ${WORK})
  file(WRITE ${WORK}/${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(outcome pass)
  else()
    set(outcome fault)
  endif()
  if(NOT outcome STREQUAL expected)
    string(APPEND wrong "  ${source} including ${header}: ${outcome}, expected ${expected}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(wrong)
  message(FATAL_ERROR "The layer check judged these wrongly:\n${wrong}")
endif()
