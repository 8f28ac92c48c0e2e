# The hardening that Debian's packages are built with (dpkg-buildflags): fortified libc
# calls, stack protector, position-independent executables, and read-only relocations
# bound at start-up. Left out of the sanitizer and fuzzing builds, whose instrumentation
# it would disturb, and out of unoptimised builds, where fortifying does nothing.
option(TORVANE_HARDEN "Build with Debian's hardening flags" ON)
if(TORVANE_HARDEN AND NOT TORVANE_SANITIZE AND NOT TORVANE_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # Fortified headers mark read() and the like "warn_unused_result", which a cast to
  # void does not silence; the code ignores such results only where nothing is to be
  # done (draining a wake-up descriptor), so that warning stays off.
  add_compile_options(-fstack-protector-strong
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-Wno-unused-result>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()
