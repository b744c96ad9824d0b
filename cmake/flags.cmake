# Compiler flags shared by every target: warnings, Debian-style hardening, sanitizers.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wformat -Werror=format-security)
# Sign conversions are said in the program's and the tool's own code (src, tools),
# where a count or an offset would silently wrap; the tests and benchmarks index with
# int counters, and clang's -Wconversion would say them there too.
set(kavro_own_code "$<OR:$<PATH:IS_PREFIX,${PROJECT_SOURCE_DIR}/src,$<TARGET_PROPERTY:SOURCE_DIR>>,\
$<PATH:IS_PREFIX,${PROJECT_SOURCE_DIR}/tools,$<TARGET_PROPERTY:SOURCE_DIR>>>")
add_compile_options("$<IF:${kavro_own_code},-Wsign-conversion,-Wno-sign-conversion>")
if(KAVRO_WERROR)
  add_compile_options(-Werror)
endif()

# Hardening as Debian builds its packages: fortified libc calls, stack protector,
# position-independent executables, full RELRO.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_compile_options(-fstack-protector-strong)
if(NOT KAVRO_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)

if(KAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
