# Compile settings for the project's own targets. Tools under tools/ do not use the sanitizer
# settings so their exit codes and standard error stay their own.

function(sorvin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # g++ 12 reports false positives for these under the sanitizers and when optimizing (the run command's
  # RelWithDebInfo build); they stay warnings there.
  set(gcc12_false_positives
    -Wno-error=maybe-uninitialized -Wno-error=array-bounds
    -Wno-error=stringop-overflow -Wno-error=restrict)
  if(SORVIN_SANITIZE OR SORVIN_TSAN)
    target_compile_options(${target} PRIVATE ${gcc12_false_positives})
  else()
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${gcc12_false_positives}>)
  endif()
endfunction()

function(sorvin_sanitize target)
  if(SORVIN_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(SORVIN_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

function(sorvin_our_target target)
  sorvin_warnings(${target})
  sorvin_sanitize(${target})
endfunction()
