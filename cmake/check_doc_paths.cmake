# Fails when a document names a path of the repository that does not exist, or a function that is not in the
# file named with it. A name is a path when it is written in backticks and starts with one of the repository's
# top folders; `path:name` also names a function (or any identifier) that must appear in that file.
#   cmake -DDOC=<checkout>/docs/architecture.md -DROOT=<checkout> -P cmake/check_doc_paths.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT DOC OR NOT ROOT)
  message(FATAL_ERROR "check_doc_paths: DOC and ROOT must be set")
endif()

file(READ "${DOC}" text)
# The characters a CMake list treats specially never occur in a path: blanked first.
string(REGEX REPLACE "[][;\\]" "_" text "${text}")
string(REGEX MATCHALL "`[^`\n]+`" spans "${text}")
set(named 0)
set(problems "")
foreach(span IN LISTS spans)
  string(REGEX REPLACE "^`|`$" "" name "${span}")
  if(NOT name MATCHES "^((src|tests|tools|ui|docs|scripts|cmake|benchmarks)(/[A-Za-z0-9_.-]+)*)(:([A-Za-z_][A-Za-z0-9_]*))?$")
    continue()
  endif()
  set(path "${CMAKE_MATCH_1}")
  set(identifier "${CMAKE_MATCH_5}")
  math(EXPR named "${named} + 1")
  if(NOT EXISTS "${ROOT}/${path}")
    list(APPEND problems "${name}: no such path")
    continue()
  endif()
  if(identifier)
    if(IS_DIRECTORY "${ROOT}/${path}")
      list(APPEND problems "${name}: a folder, not a file")
      continue()
    endif()
    file(READ "${ROOT}/${path}" body)
    if(NOT body MATCHES "(^|[^A-Za-z0-9_])${identifier}([^A-Za-z0-9_]|$)")
      list(APPEND problems "${name}: ${path} has no ${identifier}")
    endif()
  endif()
endforeach()

if(named EQUAL 0)
  list(APPEND problems "names no path at all")
endif()
if(problems)
  list(JOIN problems "\n  " out)
  message(FATAL_ERROR "${DOC} names what is not there:\n  ${out}")
endif()
