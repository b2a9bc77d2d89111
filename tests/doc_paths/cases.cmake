# The document path check (cmake/check_doc_paths.cmake), one case per call: a document over a small tree and
# what the check must say of it ("" when it must pass, else a text its failure must show).
#   cmake -DCHECK=<check_doc_paths.cmake> -DWORK=<scratch folder> -P cases.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/src/worker/pull_loop.cpp" "void pull_loop(App& app) {}\nvoid pull_once_more() {}\n")
file(MAKE_DIRECTORY "${WORK}/src/shell/gtk")

function(check_doc name doc expected)
  file(WRITE "${WORK}/${name}.md" "${doc}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DDOC=${WORK}/${name}.md" "-DROOT=${WORK}" -P "${CHECK}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  if(expected STREQUAL "")
    if(NOT code EQUAL 0)
      message(SEND_ERROR "${name}: refused a document it must accept: ${said}")
    endif()
  elseif(code EQUAL 0)
    message(SEND_ERROR "${name}: accepted a document it must refuse")
  else()
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the failure does not say \"${expected}\": ${said}")
    endif()
  endif()
endfunction()

check_doc(present "The loop: `src/worker/pull_loop.cpp:pull_loop`, the window `src/shell/gtk`; `ok` is no path.\n" "")
check_doc(moved "See `src/worker/pull_loop.cpp` and `src/worker/job_loop.cpp:job_pass`.\n"
          "src/worker/job_loop.cpp:job_pass: no such path")
# A function is a whole word of the file: a longer name that begins with it does not count.
check_doc(renamed "`src/worker/pull_loop.cpp:pull_once`\n"
          "src/worker/pull_loop.cpp:pull_once: src/worker/pull_loop.cpp has no pull_once")
check_doc(function_of_a_folder "`src/shell/gtk:run`\n" "src/shell/gtk:run: a folder, not a file")
check_doc(no_path "Nothing named here.\n" "names no path at all")
