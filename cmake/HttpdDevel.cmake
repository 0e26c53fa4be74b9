# httpd's and APR's headers as apxs reports them, as one interface target.
find_program(APXS_EXECUTABLE NAMES apxs apxs2 REQUIRED)
foreach(var INCLUDEDIR APR_INCLUDEDIR APU_INCLUDEDIR)
  execute_process(COMMAND ${APXS_EXECUTABLE} -q ${var} OUTPUT_VARIABLE HTTPD_${var} OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()
find_library(APR_LIBRARY NAMES apr-1 REQUIRED)
find_library(APRUTIL_LIBRARY NAMES aprutil-1 REQUIRED)

add_library(httpd_devel INTERFACE)
target_include_directories(httpd_devel SYSTEM INTERFACE ${HTTPD_INCLUDEDIR} ${HTTPD_APR_INCLUDEDIR} ${HTTPD_APU_INCLUDEDIR})
target_compile_definitions(httpd_devel INTERFACE LINUX _REENTRANT _GNU_SOURCE)

# APR itself, for code that runs outside httpd (unit tests, tools).
add_library(apr_runtime INTERFACE)
target_link_libraries(apr_runtime INTERFACE httpd_devel ${APR_LIBRARY} ${APRUTIL_LIBRARY} pthread)
