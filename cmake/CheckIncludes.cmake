# Business code never includes a transport. Fails when a file under a business module, or the
# driver link's interface header, includes Beast, gRPC, the HTTP or gRPC modules or generated
# protobuf code, directly or through any header of this repository it includes.
#
# Run as a script (cmake -DSOURCE_DIR=<repository> -P CheckIncludes.cmake); the top
# CMakeLists.txt runs it when configuring and on every build.

cmake_policy(VERSION 3.25)

set(ZOLVEX_BUSINESS_MODULES instances driver catalogue instructs script flows events archive cron)
set(ZOLVEX_INTERFACE_HEADERS link/driver_link.h)
# An include line naming any of these is refused.
set(ZOLVEX_FORBIDDEN_INCLUDE
    "^[ \t]*#[ \t]*include[ \t]*[<\"](boost/beast|grpcpp/|grpc/|http/|[^>\"]*\\.pb\\.h)")

# The quoted includes of `file` that exist under src/ (or the repository root), as paths.
function(_zolvex_local_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(found)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(name ${CMAKE_MATCH_1})
    foreach(root ${SOURCE_DIR}/src ${SOURCE_DIR})
      if(EXISTS ${root}/${name})
        list(APPEND found ${root}/${name})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Appends to the list named `out_var` every forbidden include reachable from `start`.
function(_zolvex_check_closure start out_var)
  set(queue ${start})
  set(seen)
  set(found ${${out_var}})
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    file(STRINGS ${file} bad REGEX "${ZOLVEX_FORBIDDEN_INCLUDE}")
    foreach(line IN LISTS bad)
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
      file(RELATIVE_PATH from ${SOURCE_DIR} ${start})
      string(STRIP "${line}" line)
      list(APPEND found "${from}: ${rel} has '${line}'")
    endforeach()
    _zolvex_local_includes(${file} next)
    list(APPEND queue ${next})
  endwhile()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

function(zolvex_check_includes)
  set(problems)
  set(starts)
  foreach(module IN LISTS ZOLVEX_BUSINESS_MODULES)
    file(GLOB_RECURSE files ${SOURCE_DIR}/src/${module}/*.h ${SOURCE_DIR}/src/${module}/*.cc)
    list(APPEND starts ${files})
  endforeach()
  foreach(header IN LISTS ZOLVEX_INTERFACE_HEADERS)
    list(APPEND starts ${SOURCE_DIR}/src/${header})
  endforeach()
  foreach(start IN LISTS starts)
    # Test fixtures may reach the real transport (a test of the whole path).
    if(start MATCHES "/testing/")
      continue()
    endif()
    _zolvex_check_closure(${start} problems)
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Business code includes a transport:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zolvex_check_includes()
endif()
