# Compile settings for the project's own targets. Tools under tools/ do not use the sanitizer
# settings so their exit codes and standard error stay their own.

# g++ 12 reports false positives for these under the sanitizers and when optimizing; the last list only when
# optimizing.
set(SORVIN_GCC12_FALSE_POSITIVES maybe-uninitialized array-bounds stringop-overflow restrict)
set(SORVIN_GCC12_OPTIMIZER_FALSE_POSITIVES stringop-overread)

# -Wall -Wextra -Wpedantic, and -Werror when SORVIN_WERROR is on.
function(sorvin_warning_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(SORVIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(sorvin_warnings target)
  sorvin_warning_flags(${target})
  # Under the sanitizers they stay warnings, never errors.
  if(SORVIN_SANITIZE OR SORVIN_TSAN)
    list(TRANSFORM SORVIN_GCC12_FALSE_POSITIVES PREPEND -Wno-error= OUTPUT_VARIABLE not_errors)
    target_compile_options(${target} PRIVATE ${not_errors})
  endif()
  sorvin_quiet_when_optimizing(${target})
endfunction()

# Optimized builds (the run command's) do not report them at all: there they are a page of known false
# positives a newcomer cannot act on.
function(sorvin_quiet_when_optimizing target)
  set(silenced ${SORVIN_GCC12_FALSE_POSITIVES} ${SORVIN_GCC12_OPTIMIZER_FALSE_POSITIVES})
  list(TRANSFORM silenced PREPEND -Wno-)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${silenced}>)
endfunction()

# Warnings for the programs under tools/: errors like ours, without the sanitizer settings.
function(sorvin_tool_warnings target)
  sorvin_warning_flags(${target})
  sorvin_quiet_when_optimizing(${target})
endfunction()

function(sorvin_sanitize target)
  if(SORVIN_SANITIZE)
    # No vptr check: WebKit's script engine, built without type information, releases our shared pointers
    # through the library's out-of-line release in whichever of our objects holds it, and the check reads
    # a false "invalid vptr" there (a suppression cannot silence it: the checks do not recover).
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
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
