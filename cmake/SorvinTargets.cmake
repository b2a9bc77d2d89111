# Compile settings for the project's own targets. Tools under tools/ do not use the sanitizer
# settings so their exit codes and standard error stay their own.

function(sorvin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(SORVIN_SANITIZE)
    # g++ 12 reports false positives for these under the sanitizers.
    target_compile_options(${target} PRIVATE
      -Wno-error=maybe-uninitialized -Wno-error=array-bounds
      -Wno-error=stringop-overflow -Wno-error=restrict)
  endif()
endfunction()

function(sorvin_sanitize target)
  if(SORVIN_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

function(sorvin_our_target target)
  sorvin_warnings(${target})
  sorvin_sanitize(${target})
endfunction()
