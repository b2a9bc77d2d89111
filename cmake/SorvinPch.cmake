# Precompiled headers: the heavy third-party headers (and the standard headers nearly every file includes) are
# parsed once per build instead of once per source file. Two headers are built: one for the program's code and
# one for the tests (adds GoogleTest/GoogleMock); every other target with the same compile flags reuses one of
# them, so a new source file or test folder needs no entry here.
#
# The headers only speed things up: keep including what each file uses, so the code also builds with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON. A target that reuses a header with other compile flags fails to build
# (CMake adds -Winvalid-pch and our warnings are errors) instead of silently parsing everything again.

# ccache caches a compile that uses a precompiled header only with these settings; without them every such
# compile is passed through uncached.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "CCACHE_SLOPPINESS")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(SORVIN_PCH_STANDARD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <stop_token> <string> <string_view> <system_error> <thread> <utility> <variant> <vector>)
set(SORVIN_PCH_CORE ${SORVIN_PCH_STANDARD} <nlohmann/json.hpp> <fmt/format.h>)
set(SORVIN_PCH_TESTS ${SORVIN_PCH_CORE} <gtest/gtest.h> <gmock/gmock.h>)

# The program's library builds the program's header; `sorvin_pch_from_core(t)` lets t use it (t must have the
# library's compile flags: our warnings and sanitizer settings).
function(sorvin_pch_core_donor target)
  target_precompile_headers(${target} PRIVATE ${SORVIN_PCH_CORE})
endfunction()

function(sorvin_pch_from_core target)
  target_precompile_headers(${target} REUSE_FROM sorvin_core)
endfunction()

# The test support library builds the tests' header; every test program reuses it.
function(sorvin_pch_tests_donor target)
  target_precompile_headers(${target} PRIVATE ${SORVIN_PCH_TESTS})
endfunction()

function(sorvin_pch_from_tests target)
  target_precompile_headers(${target} REUSE_FROM sorvin_test_support)
endfunction()
