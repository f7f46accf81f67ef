# Fails when a source file includes a header from a folder above its own. The folders
# stack as the README's picture shows; each may include its own headers and those of
# the folders listed for it here, and nothing else of the project.
#   cmake -DROOT=<source folder> -P tools/check_layers.cmake
# A folder is the first element of a path, except under runner/, whose two parts are
# folders of their own: runner/host (our OFX host library) sits on ofx/ alone, and
# runner/cli (mv-run) on it and core/. Includes are named from the source root
# ("runner/host/runner.h"); a source under runner/ outside those two is a fault too.
set(allowed_core "core")
set(allowed_ofx "ofx")
set(allowed_pipeline "core;pipeline")
set(allowed_lut "core;pipeline;lut")
set(allowed_match "core;pipeline;match")
set(allowed_host "core;pipeline;lut;match;host;ofx")
set(allowed_runner/host "ofx;runner/host")
# Single headers a folder may include beyond its folders: the OFX host library's frames
# use core/'s huge-page buffers, a header with no project includes of its own.
set(allowed_headers_runner/host "core/large_buffer.h")
set(allowed_runner/cli "ofx;core;runner/host;runner/cli")
set(checked_folders core ofx pipeline lut match host runner/host runner/cli)
set(project_folders ${checked_folders} runner tests bench fuzz tools)

# The folder a path inside the tree belongs to: "runner/host" for runner/host/x.h,
# "runner" for a file right under runner/, "core" for core/x.h.
function(folder_of path out)
  if(path MATCHES "^runner/([a-z_]+)/")
    set(${out} "runner/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^([a-z_]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(faults "")
file(GLOB_RECURSE stray ${ROOT}/runner/*.h ${ROOT}/runner/*.cpp ${ROOT}/runner/*.mm ${ROOT}/runner/*.c)
foreach(source ${stray})
  file(RELATIVE_PATH name ${ROOT} ${source})
  folder_of(${name} folder)
  list(FIND checked_folders "${folder}" is_checked)
  if(is_checked EQUAL -1)
    string(APPEND faults "  ${name}: outside runner/host and runner/cli\n")
  endif()
endforeach()
foreach(folder ${checked_folders})
  file(GLOB_RECURSE sources ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.mm ${ROOT}/${folder}/*.c)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*" "\\1" included "${line}")
      folder_of(${included} target)
      list(FIND project_folders "${target}" is_project)
      list(FIND allowed_${folder} "${target}" is_allowed)
      if(is_allowed EQUAL -1)
        list(FIND allowed_headers_${folder} "${included}" is_allowed)
      endif()
      if(is_project GREATER -1 AND is_allowed EQUAL -1)
        file(RELATIVE_PATH name ${ROOT} ${source})
        string(APPEND faults "  ${name}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "These includes reach a folder above their own:\n${faults}")
endif()
message(STATUS "No include reaches a folder above its own")
