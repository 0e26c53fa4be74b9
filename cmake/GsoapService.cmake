# Building gSOAP service libraries for the Apache gSOAP module, and SOAP client programs from the same
# definitions.
#
#   gsoap_service_library(NAME <target> DEFINITION <file.h> [SERVICE_NAME <name>] [LANGUAGE C|CXX]
#                         [SOURCES <author sources>...] [SOAPCPP2_FLAGS <flags>...] [NO_SERVICE_SUPPORT]
#                         [NO_WSDL] [ID_HASH <entries>] [PTR_HASH <entries>] [PLUGINS <plugins>...]
#                         [CONTEXT_MODE <flags>...] [CONTEXT_CLEAR_MODE <flags>...]
#                         [CONTEXT_SETTINGS <field=value>...])
#
# LANGUAGE C builds a C service: soapcpp2 -c on the definition, gSOAP's runtime compiled as C, and the
# C slot functions of services/support/ServiceSupportC.h; the project must enable C. The library then
# needs no C++ runtime.
#
# Entry points: unless NO_SERVICE_SUPPORT is given, the library gets the definition's namespace table,
# an apache_init_soap_interface that fills the slots of services/support, with PLUGINS an
# apache_register_soap_plugins that registers them in the order named, and with any of
#   CONTEXT_CLEAR_MODE <flags>...   soap_clr_mode (SOAP_C_UTFSTRING, which the kit's soap_init sets, ...)
#   CONTEXT_MODE <flags>...         soap_set_mode (SOAP_XML_INDENT, SOAP_XML_STRICT, ...)
#   CONTEXT_SETTINGS <field=value>... soap-><field> = value: a number, the name of a function of the
#                                   operations for fget/fput/fpatch/fdel/fopt/fhead/fform, else a text
#                                   (authrealm=Orders)
# an apache_configure_soap_context that sets them as main() would (apache2gsoap/service.h), each as a
# weak definition: the sources may define any of them themselves (a hand-written entry file), and
# theirs are kept. So a standalone gSOAP service's definition and operations, its main() left out of
# SOURCES, build into a served library without a line of their own.
#
# With SOAPCPP2_FLAGS -j the service is soapcpp2's C++ class <SERVICE_NAME>Service: the author defines
# its methods, and the slot functions dispatch each request through an instance made on the module's
# context. -i classes are refused: they are their own struct soap, not the one the module hands over.
#
# runs soapcpp2 on the definition at build time (its output stays in the build tree), and builds a
# shared library from the generated server code, the author's sources and gSOAP's own runtime
# (stdsoap2.cpp), all compiled with -fPIC and hidden visibility: the library exports only
# apache_init_soap_interface, so several service libraries in one process never share a runtime.
# Unless NO_SERVICE_SUPPORT is given, services/support/ServiceSupport.cpp and ValidUtf8.cpp come with
# it: the slot functions most services need (see services/support/ServiceSupport.h) and
# service_valid_utf8 (services/support/ValidUtf8.h). The WSDL that soapcpp2 writes is published as
# ${GSOAP_WSDL_DIR}/<SERVICE_NAME>.wsdl, where the WSDL generator looks (GSOAP_WSDL_DIR defaults to
# ${CMAKE_BINARY_DIR}/wsdl; point it at a folder of the generator's WSDL_DIR list, or add your build's
# folder to that list). SERVICE_NAME defaults to NAME; it must be the name of the definition's
# "service name:" line, which soapcpp2 uses for its file names. The path of the definition's
# "service location:" line is the path the generator writes into the WSDL. NO_WSDL leaves the WSDL
# out, for further builds of a definition whose WSDL another library already provides.
# The library target gets the property GSOAP_GENERATED_DIR (where soapcpp2's output lies).
#
# gSOAP's hash tables in struct soap are swept on every request; their sizes are GSOAP_ID_HASH and
# GSOAP_PTR_HASH (cache variables; ID_HASH and PTR_HASH for one library). The pointer tables serve
# only the output of multi-referenced data, which the module's XML-tree output mode never writes,
# and a debugging build's memory tracking. The id table holds the ids of a SOAP-encoded request, which
# the module bounds (SOAPMaxIds, 20,000 by default); measured with bench_soap_cycle (instructions of one
# add under callgrind; time of one add that carries 20,000 ids, 0.8 MB): 19 entries 54.0k / 152 ms,
# 53 55.6k / 66 ms, 97 57.7k / 41 ms, 131 59.3k / 34 ms, 199 62.7k / 26 ms, 997 101.1k / 9.6 ms,
# 1999 (gSOAP's default) 163.2k / 7.8 ms. 131 is the largest table whose sweeps keep the add's cycle
# under 60k instructions; the biggest message the bound lets through then costs 3.5 times what it
# costs with 997. The library exports the sizes it was built
# with as apache_soap_context_layout and the offsets of the fields the module reads as
# apache_soap_context_fields; the module allocates its context block and reads those fields by them.
#
# PLUGINS names gSOAP plugins to compile into the library beside the runtime, from the plugin sources
# of Debian's gsoap package (GSOAP_PLUGIN_DIR, default /usr/share/gsoap/plugin): logging (logging.c),
# httpda (HTTP Digest: httpda.c with smdevp.c and threads.c), wsa (WS-Addressing: wsaapi.c; the
# definition imports wsa5.h), httpget (HTTP GET handler: httpget.c). httpda compiles the runtime with WITH_OPENSSL and links OpenSSL; struct
# soap keeps its layout. The plugins' headers are on the include path ("httpda.h", ...). Register them
# in apache_register_soap_plugins (apache2gsoap/service.h), or leave that to the written one (above).
# wsse (WS-Security: wsseapi.c with smdevp.c, mecevp.c, threads.c and custom/struct_timeval.c, and
# gSOAP's DOM runtime dom.cpp from GSOAP_RUNTIME_SOURCE_DIR, compiled WITH_DOM and WITH_OPENSSL; the
# definition imports wsse.h); wsse-lite (wsseapi-lite.c with custom/struct_timeval.c: UsernameToken
# with a text password and Timestamp, without OpenSSL and the DOM, no plugin to register).
#
# httpda keeps a session (some 170 to 190 bytes of a child's memory) for each 401 it answers (its
# SHA-256 and MD5 challenges share one nonce) until that nonce has gone unused for its session
# time-out, and sweeps them out in each second whose number ends in 0. The time-out is
# GSOAP_HTTPDA_SESSION_TIMEOUT seconds (60 here, where httpda.h says 600), so a child holds the
# sessions of at most the last 60 to 70 seconds of challenges: under a flood of some 20,000 a second
# one child levelled at 291 MB after 70 s, where with 600 s it was at 427 MB after 120 s and still
# growing (bench/httpda_flood/run). A client that leaves its nonce unused for longer is challenged
# again (one more round trip). httpda takes no other limit: bound the rate of unauthenticated
# requests in front of httpd.

include_guard(GLOBAL)

# Cached: the functions run in other directories, where this file's variables are not seen.
get_filename_component(_gsoap_project_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(_GSOAP_PROJECT_DIR ${_gsoap_project_dir} CACHE INTERNAL "The project holding GsoapService.cmake")
set(GSOAP_HTTPDA_SESSION_TIMEOUT 60 CACHE STRING
    "Seconds an unused HTTP Digest nonce of gSOAP's httpda plugin keeps its session (httpda.h: 600)")

find_program(GSOAP_SOAPCPP2 NAMES soapcpp2 REQUIRED)
find_path(GSOAP_SYSTEM_INCLUDE_DIR stdsoap2.h REQUIRED)
find_path(GSOAP_IMPORT_DIR stlvector.h PATHS /usr/share/gsoap/import NO_DEFAULT_PATH)
set(GSOAP_WSDL_DIR ${CMAKE_BINARY_DIR}/wsdl CACHE PATH "Folder where gsoap_service_library publishes each service's WSDL")
set(GSOAP_RUNTIME_SOURCE_DIR ${_GSOAP_PROJECT_DIR}/.cache/gsoap/src CACHE PATH "Folder holding gSOAP's stdsoap2.cpp and stdsoap2.h")
# Where service.h and the slot functions are: the checkout's folders, or the installed kit's (its
# package file sets both before it includes this file).
set(GSOAP_SERVICE_INCLUDE_DIR ${_GSOAP_PROJECT_DIR}/include CACHE PATH "Folder holding apache2gsoap/service.h")
set(GSOAP_SERVICE_SUPPORT_DIR ${_GSOAP_PROJECT_DIR}/services/support CACHE PATH "Folder holding ServiceSupport.cpp")

if(NOT EXISTS ${GSOAP_RUNTIME_SOURCE_DIR}/stdsoap2.cpp AND EXISTS ${_GSOAP_PROJECT_DIR}/tools/fetch-gsoap-source.sh)
  message(STATUS "Fetching gSOAP's runtime source")
  execute_process(COMMAND ${_GSOAP_PROJECT_DIR}/tools/fetch-gsoap-source.sh RESULT_VARIABLE _gsoap_fetch)
  if(NOT _gsoap_fetch EQUAL 0)
    message(FATAL_ERROR "tools/fetch-gsoap-source.sh failed")
  endif()
endif()
foreach(_file stdsoap2.cpp stdsoap2.h)
  if(NOT EXISTS ${GSOAP_RUNTIME_SOURCE_DIR}/${_file})
    message(FATAL_ERROR "${_file} not found in ${GSOAP_RUNTIME_SOURCE_DIR}; run tools/fetch-gsoap-source.sh")
  endif()
endforeach()
file(SHA256 ${GSOAP_RUNTIME_SOURCE_DIR}/stdsoap2.h _gsoap_runtime_header)
file(SHA256 ${GSOAP_SYSTEM_INCLUDE_DIR}/stdsoap2.h _gsoap_system_header)
if(NOT _gsoap_runtime_header STREQUAL _gsoap_system_header)
  message(FATAL_ERROR "${GSOAP_RUNTIME_SOURCE_DIR}/stdsoap2.h differs from ${GSOAP_SYSTEM_INCLUDE_DIR}/stdsoap2.h: "
                      "service libraries and the module would disagree on struct soap")
endif()

# sizeof(struct soap) as the module sees it, for the compile-time check in every library.
if(NOT DEFINED GSOAP_STRUCT_SOAP_SIZE)
  # In C when the project enables no C++ (a project of C services).
  set(_gsoap_print ${CMAKE_BINARY_DIR}/gsoap-layout/print.c)
  if(CMAKE_CXX_COMPILER_LOADED)
    set(_gsoap_print ${CMAKE_BINARY_DIR}/gsoap-layout/print.cpp)
  endif()
  file(WRITE ${_gsoap_print}
       "#include <stdio.h>\n#include <stdsoap2.h>\nint main(void) { printf(\"%zu\", sizeof(struct soap)); return 0; }\n")
  try_run(_gsoap_run _gsoap_compiled ${CMAKE_BINARY_DIR}/gsoap-layout ${_gsoap_print}
          CMAKE_FLAGS -DINCLUDE_DIRECTORIES=${GSOAP_SYSTEM_INCLUDE_DIR}
          COMPILE_OUTPUT_VARIABLE _gsoap_compile_out RUN_OUTPUT_VARIABLE _gsoap_size)
  if(NOT _gsoap_compiled OR NOT _gsoap_run EQUAL 0 OR NOT _gsoap_size MATCHES "^[0-9]+$")
    message(FATAL_ERROR "Could not measure sizeof(struct soap): ${_gsoap_compile_out}")
  endif()
  set(GSOAP_STRUCT_SOAP_SIZE ${_gsoap_size} CACHE INTERNAL "sizeof(struct soap) of the module's stdsoap2.h")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/GsoapTables.cmake)

# gSOAP's runtime, compiled into each library or program that calls this, with the given table sizes
# (the kit's when none are given).
function(_gsoap_add_runtime target)
  set(id_hash ${GSOAP_ID_HASH})
  set(ptr_hash ${GSOAP_PTR_HASH})
  if(ARGC GREATER 2)
    set(id_hash ${ARGV1})
    set(ptr_hash ${ARGV2})
  endif()
  # stdsoap2.cpp is gSOAP's C runtime too (its C++ parts are under __cplusplus): a C library compiles
  # a copy named stdsoap2.c.
  get_target_property(language ${target} GSOAP_LANGUAGE)
  set(runtime ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/stdsoap2.cpp)
  if(language STREQUAL "C")
    set(runtime ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/stdsoap2.c)
  endif()
  configure_file(${GSOAP_RUNTIME_SOURCE_DIR}/stdsoap2.cpp ${runtime} COPYONLY)
  configure_file(${GSOAP_RUNTIME_SOURCE_DIR}/stdsoap2.h ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/stdsoap2.h COPYONLY)
  # The library reports where its fields lie (apache_soap_context_fields), so its struct soap may differ
  # from the module's in more than the tables (SOAP_BUFLEN, WITH_LEAN, ...).
  target_sources(${target} PRIVATE ${runtime})
  target_compile_definitions(${target} PRIVATE SOAP_IDHASH=${id_hash} SOAP_PTRHASH=${ptr_hash})
  # Third-party and generated code: its warnings are not ours to fix.
  set_source_files_properties(${runtime} PROPERTIES COMPILE_OPTIONS "-w")
  # Cookies change no field of struct soap; they only enable the runtime's cookie code.
  target_compile_definitions(${target} PRIVATE WITH_COOKIES)
  target_include_directories(${target} BEFORE PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                        C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

find_path(GSOAP_PLUGIN_DIR logging.h PATHS /usr/share/gsoap/plugin NO_DEFAULT_PATH
          DOC "Folder holding gSOAP's plugin sources (logging.c, httpda.c, wsaapi.c, wsseapi.c, ...)")

# httpda.h with the session time-out of GSOAP_HTTPDA_SESSION_TIMEOUT, in folder (found before the
# plugin folder by the plugin and by the target's own sources, so both see the same header).
function(_gsoap_httpda_header folder)
  if(NOT GSOAP_HTTPDA_SESSION_TIMEOUT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "GSOAP_HTTPDA_SESSION_TIMEOUT must be a number of seconds, not \"${GSOAP_HTTPDA_SESSION_TIMEOUT}\"")
  endif()
  file(READ ${GSOAP_PLUGIN_DIR}/httpda.h header)
  string(REGEX REPLACE "#define HTTP_DA_SESSION_TIMEOUT \\([0-9]+\\)"
         "#define HTTP_DA_SESSION_TIMEOUT (${GSOAP_HTTPDA_SESSION_TIMEOUT})" timed "${header}")
  if(timed STREQUAL header AND NOT header MATCHES "#define HTTP_DA_SESSION_TIMEOUT \\(${GSOAP_HTTPDA_SESSION_TIMEOUT}\\)")
    message(FATAL_ERROR "${GSOAP_PLUGIN_DIR}/httpda.h does not define HTTP_DA_SESSION_TIMEOUT as this build expects")
  endif()
  set(old "")
  if(EXISTS ${folder}/httpda.h)
    file(READ ${folder}/httpda.h old)
  endif()
  if(NOT old STREQUAL timed)
    file(WRITE ${folder}/httpda.h "${timed}")
  endif()
endfunction()

# gSOAP plugins compiled into a target as C++, like the runtime they extend.
function(_gsoap_add_plugins target)
  if(ARGC LESS 2)
    return()
  endif()
  set(_GSOAP_PLUGIN_logging logging.c)
  set(_GSOAP_PLUGIN_httpda httpda.c smdevp.c threads.c)
  set(_GSOAP_PLUGIN_wsa wsaapi.c)
  set(_GSOAP_PLUGIN_httpget httpget.c)
  # wsse.h imports SAML, whose dates are struct timeval (gSOAP's custom serializer beside the plugins).
  set(_GSOAP_PLUGIN_wsse wsseapi.c smdevp.c mecevp.c threads.c ../custom/struct_timeval.c)
  set(_GSOAP_PLUGIN_wsse-lite wsseapi-lite.c ../custom/struct_timeval.c)
  if(NOT GSOAP_PLUGIN_DIR)
    message(FATAL_ERROR "${target}: gSOAP's plugin sources were not found (install Debian's gsoap package or set GSOAP_PLUGIN_DIR)")
  endif()
  get_target_property(language ${target} GSOAP_LANGUAGE)
  set(extension cpp)
  if(language STREQUAL "C")
    set(extension c)
  endif()
  set(files)
  set(openssl OFF)
  set(dom OFF)
  if("wsse" IN_LIST ARGN AND "wsse-lite" IN_LIST ARGN)
    message(FATAL_ERROR "${target}: wsse and wsse-lite are two builds of the same API: name one")
  endif()
  foreach(plugin ${ARGN})
    if(NOT DEFINED _GSOAP_PLUGIN_${plugin})
      message(FATAL_ERROR "${target}: unknown gSOAP plugin ${plugin} (known: logging httpda wsa httpget wsse wsse-lite)")
    endif()
    list(APPEND files ${_GSOAP_PLUGIN_${plugin}})
    if(plugin STREQUAL "httpda" OR plugin STREQUAL "wsse")
      set(openssl ON)
    endif()
    if(plugin STREQUAL "wsse")
      # wsseapi signs and verifies through gSOAP's DOM runtime, which comes with the runtime's source.
      set(dom ON)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)
  foreach(file ${files})
    get_filename_component(stem ${file} NAME_WE)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/plugin/${stem}.${extension})
    configure_file(${GSOAP_PLUGIN_DIR}/${file} ${copy} COPYONLY)
    target_sources(${target} PRIVATE ${copy})
    set_source_files_properties(${copy} PROPERTIES COMPILE_OPTIONS "-w")
  endforeach()
  if(dom)
    if(NOT EXISTS ${GSOAP_RUNTIME_SOURCE_DIR}/dom.cpp)
      message(FATAL_ERROR "${target}: the wsse plugin needs gSOAP's DOM runtime, dom.cpp, in ${GSOAP_RUNTIME_SOURCE_DIR}; "
                          "run tools/fetch-gsoap-source.sh")
    endif()
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/dom.${extension})
    configure_file(${GSOAP_RUNTIME_SOURCE_DIR}/dom.cpp ${copy} COPYONLY)
    target_sources(${target} PRIVATE ${copy})
    set_source_files_properties(${copy} PROPERTIES COMPILE_OPTIONS "-w")
    target_compile_definitions(${target} PRIVATE WITH_DOM)
  endif()
  if("httpda" IN_LIST ARGN)
    _gsoap_httpda_header(${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/plugin)
    target_include_directories(${target} BEFORE PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/plugin)
  endif()
  target_include_directories(${target} PRIVATE ${GSOAP_PLUGIN_DIR})
  if(openssl)
    find_package(OpenSSL REQUIRED)
    target_compile_definitions(${target} PRIVATE WITH_OPENSSL)
    target_link_libraries(${target} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  endif()
endfunction()

# The header and the plugin function (the argument of soap_register_plugin) of a plugin of PLUGINS.
function(_gsoap_plugin_registration plugin header_var function_var)
  set(header_logging logging.h)
  set(function_logging logging)
  set(header_httpda httpda.h)
  set(function_httpda http_da)
  set(header_wsa wsaapi.h)
  set(function_wsa soap_wsa)
  set(header_wsse wsseapi.h)
  set(function_wsse soap_wsse)
  # wsseapi-lite is a set of functions without a plugin to register; httpget is registered with the
  # library's GET handler as its argument (soap_register_plugin_arg), which only the sources know.
  set(header_wsse-lite wsseapi-lite.h)
  set(${header_var} ${header_${plugin}} PARENT_SCOPE)
  set(${function_var} ${function_${plugin}} PARENT_SCOPE)
endfunction()

# The #include lines of the plugins' headers and the C statements that register them on soap, in the
# order named, returning soap->error when one fails: what a standalone main() writes.
function(_gsoap_plugin_registrations plugins includes_var statements_var)
  set(includes "")
  set(statements "")
  foreach(plugin ${plugins})
    _gsoap_plugin_registration(${plugin} header function)
    if(header)
      string(APPEND includes "#include \"${header}\"\n")
    endif()
    if(function)
      string(APPEND statements "    if (soap_register_plugin(soap, ${function}) != SOAP_OK)\n        return soap->error;\n")
    endif()
  endforeach()
  set(${includes_var} "${includes}" PARENT_SCOPE)
  set(${statements_var} "${statements}" PARENT_SCOPE)
endfunction()

# The entry points a library gets when its sources define none of their own: the namespace table of
# the definition's .nsmap, apache_init_soap_interface filling the slots of services/support, and, with
# PLUGINS, apache_register_soap_plugins registering them in the order named. Each is a weak definition,
# so that one a source defines (a hand-written entry file) is the one the library keeps.
# The body of apache_configure_soap_context from CONTEXT_CLEAR_MODE, CONTEXT_MODE (gSOAP's mode flags,
# SOAP_...) and CONTEXT_SETTINGS (field=value: a number, a callback's function name for the f... fields,
# else a text); sets out_var to the declarations and statements, empty when there are none.
function(_gsoap_context_settings target clear_flags set_flags settings declarations_var statements_var)
  set(declarations "")
  set(statements "")
  foreach(flag ${clear_flags} ${set_flags})
    if(NOT flag MATCHES "^(SOAP_[A-Z0-9_]+|[0-9]+|0x[0-9a-fA-F]+)$")
      message(FATAL_ERROR "${target}: ${flag} is not a gSOAP mode flag (SOAP_...)")
    endif()
  endforeach()
  if(clear_flags)
    string(REPLACE ";" " | " flags "${clear_flags}")
    string(APPEND statements "    soap_clr_mode(soap, ${flags});\n")
  endif()
  if(set_flags)
    string(REPLACE ";" " | " flags "${set_flags}")
    string(APPEND statements "    soap_set_mode(soap, ${flags});\n")
  endif()
  foreach(setting ${settings})
    if(NOT setting MATCHES "^([a-z_][a-z0-9_]*)=(.*)$")
      message(FATAL_ERROR "${target}: CONTEXT_SETTINGS takes field=value, not ${setting}")
    endif()
    set(field ${CMAKE_MATCH_1})
    set(value "${CMAKE_MATCH_2}")
    if(value MATCHES "^-?[0-9]+$")
      string(APPEND statements "    soap->${field} = ${value};\n")
    elseif(field MATCHES "^f(get|put|patch|del|opt|head|form)$" AND value MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      # The HTTP method handlers: int handler(struct soap*), defined in the operations.
      string(APPEND declarations "int ${value}(struct soap* soap);\n")
      string(APPEND statements "    soap->${field} = ${value};\n")
    else()
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(APPEND statements "    soap->${field} = \"${value}\";\n")
    endif()
  endforeach()
  set(${declarations_var} "${declarations}" PARENT_SCOPE)
  set(${statements_var} "${statements}" PARENT_SCOPE)
endfunction()

function(_gsoap_write_entry_points target language service_name plugins settings_declarations settings out_var)
  if(language STREQUAL "C")
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/entry_points.c)
    set(linkage "")
    set(support ServiceSupportC.h)
  else()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}-gsoap/entry_points.cpp)
    set(linkage "extern \"C\" ")
    set(support ServiceSupport.h)
  endif()
  string(CONCAT text "/* Generated by gsoap_service_library: the entry points of ${target} that its sources do not define\n"
           " * (each is weak, so one of the sources wins). */\n"
           "#define SOAP_NMAC __attribute__((weak))\n#include \"soapH.h\"\n#include \"${service_name}.nsmap\"\n\n"
           "#include \"${support}\"\n")
  _gsoap_plugin_registrations("${plugins}" includes registrations)
  string(APPEND text "${includes}")
  string(APPEND text "\n${linkage}__attribute__((weak)) void apache_init_soap_interface(ServiceInterface* slots)\n"
                     "{\n    service_support_fill(slots);\n}\n")
  if(settings)
    string(APPEND text "\n${settings_declarations}"
                       "\n${linkage}__attribute__((weak)) int apache_configure_soap_context(struct soap* soap)\n"
                       "{\n${settings}    return SOAP_OK;\n}\n")
  endif()
  if(registrations)
    string(APPEND text "\n${linkage}__attribute__((weak)) int apache_register_soap_plugins(struct soap* soap)\n"
                       "{\n${registrations}    return SOAP_OK;\n}\n")
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set(${out_var} ${file} PARENT_SCOPE)
endfunction()

# soapcpp2 on a definition; sets <out_var> to the generated sources and <dir_var> to their folder.
function(_gsoap_generate target definition side service_name flags sources_var dir_var)
  get_filename_component(definition ${definition} ABSOLUTE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-generated)
  # soapcpp2 -c writes C.
  set(ext cpp)
  if("-c" IN_LIST flags)
    set(ext c)
  endif()
  # soapcpp2 -j (and -i) writes C++ classes in place of the plain functions: <Name>Service for the
  # server side, <Name>Proxy for the client side.
  set(classes OFF)
  if("-j" IN_LIST flags OR "-i" IN_LIST flags)
    set(classes ON)
  endif()
  if(side STREQUAL "server")
    set(side_flag -S)
    set(side_source ${dir}/soapServer.${ext})
    if(classes)
      set(side_source ${dir}/soap${service_name}Service.cpp)
    endif()
  else()
    set(side_flag -C)
    set(side_source ${dir}/soapClient.${ext})
    if(classes)
      set(side_source ${dir}/soap${service_name}Proxy.cpp)
    endif()
  endif()
  set(import_flags)
  if(GSOAP_IMPORT_DIR)
    set(import_flags -I${GSOAP_IMPORT_DIR})
  endif()
  set(outputs ${dir}/soapC.${ext} ${side_source} ${dir}/soapH.h ${dir}/soapStub.h
              ${dir}/${service_name}.nsmap ${dir}/${service_name}.wsdl)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${GSOAP_SOAPCPP2} ${side_flag} -L -x ${flags} ${import_flags} -d ${dir} ${definition}
    DEPENDS ${definition}
    COMMENT "soapcpp2 ${side} code for ${target}"
    VERBATIM)
  set_source_files_properties(${dir}/soapC.${ext} ${side_source} PROPERTIES COMPILE_OPTIONS "-w")
  set(${sources_var} ${dir}/soapC.${ext} ${side_source} ${dir}/${service_name}.wsdl PARENT_SCOPE)
  set(${dir_var} ${dir} PARENT_SCOPE)
endfunction()

# LANGUAGE C or CXX (the default) of a target: C adds soapcpp2's -c, which C++ classes (-i, -j) do
# not go with, and needs C enabled in the project. Sets an unset language variable to CXX.
macro(_gsoap_language caller target language_var flags_var)
  if("${${language_var}}" STREQUAL "")
    set(${language_var} CXX)
  endif()
  if(NOT ${language_var} STREQUAL "C" AND NOT ${language_var} STREQUAL "CXX")
    message(FATAL_ERROR "${caller}(${target}): LANGUAGE is C or CXX, not ${${language_var}}")
  endif()
  if(${language_var} STREQUAL "C")
    if("-i" IN_LIST ${flags_var} OR "-j" IN_LIST ${flags_var})
      message(FATAL_ERROR "${caller}(${target}): soapcpp2's -i and -j write C++ classes, not C")
    endif()
    if(NOT CMAKE_C_COMPILER_LOADED)
      message(FATAL_ERROR "${caller}(${target}): LANGUAGE C needs C enabled (project(... LANGUAGES C ...))")
    endif()
    if(NOT "-c" IN_LIST ${flags_var})
      list(APPEND ${flags_var} -c)
    endif()
  elseif("-c" IN_LIST ${flags_var})
    message(FATAL_ERROR "${caller}(${target}): soapcpp2 -c writes C: give LANGUAGE C")
  endif()
endmacro()

function(gsoap_service_library)
  cmake_parse_arguments(S "NO_SERVICE_SUPPORT;NO_WSDL" "NAME;DEFINITION;SERVICE_NAME;ID_HASH;PTR_HASH;LANGUAGE"
                        "SOURCES;SOAPCPP2_FLAGS;PLUGINS;CONTEXT_MODE;CONTEXT_CLEAR_MODE;CONTEXT_SETTINGS" ${ARGN})
  if(NOT S_NAME OR NOT S_DEFINITION)
    message(FATAL_ERROR "gsoap_service_library needs NAME and DEFINITION")
  endif()
  _gsoap_language(gsoap_service_library ${S_NAME} S_LANGUAGE S_SOAPCPP2_FLAGS)
  if(NOT S_SERVICE_NAME)
    set(S_SERVICE_NAME ${S_NAME})
  endif()
  if("-i" IN_LIST S_SOAPCPP2_FLAGS)
    # A -i service class derives from struct soap, so it is its own context: it cannot run on the
    # context block the module hands over, whose struct soap the module's callbacks rely on.
    message(FATAL_ERROR "gsoap_service_library(${S_NAME}): soapcpp2 -i service classes carry their own struct soap; "
                        "use -j, whose classes work on the module's context")
  endif()
  _gsoap_generate(${S_NAME} ${S_DEFINITION} server ${S_SERVICE_NAME} "${S_SOAPCPP2_FLAGS}" generated dir)
  if("-j" IN_LIST S_SOAPCPP2_FLAGS)
    # The -j class dispatches one request on the context it is given: the slot functions of
    # services/support call it where they would call soapServer.cpp's soap_serve_request.
    set(dispatch ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME}-gsoap/service_class_dispatch.cpp)
    file(WRITE ${dispatch}
         "// Generated by gsoap_service_library: one request through the ${S_SERVICE_NAME}Service class.\n"
         "#include \"soap${S_SERVICE_NAME}Service.h\"\n"
         "extern \"C\" int soap_serve_request(struct soap* soap)\n"
         "{\n    ${S_SERVICE_NAME}Service service(soap);\n    return service.dispatch();\n}\n")
    list(APPEND generated ${dispatch})
  endif()

  if(NOT S_ID_HASH)
    set(S_ID_HASH ${GSOAP_ID_HASH})
  endif()
  if(NOT S_PTR_HASH)
    set(S_PTR_HASH ${GSOAP_PTR_HASH})
  endif()
  add_library(${S_NAME} SHARED ${S_SOURCES} ${generated})
  set_target_properties(${S_NAME} PROPERTIES GSOAP_LANGUAGE ${S_LANGUAGE})
  _gsoap_add_runtime(${S_NAME} ${S_ID_HASH} ${S_PTR_HASH})
  _gsoap_add_plugins(${S_NAME} ${S_PLUGINS})
  # What the module needs to know of this build's struct soap.
  if(S_LANGUAGE STREQUAL "C")
    set(layout ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME}-gsoap/context_layout.c)
    set(linkage "")
    set(null NULL)
    set(parser_cast "(const void*)soap->fparsehdr")
  else()
    set(layout ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME}-gsoap/context_layout.cpp)
    set(linkage "extern \"C\" ")
    set(null nullptr)
    set(parser_cast "reinterpret_cast<const void*>(soap->fparsehdr)")
  endif()
  file(WRITE ${layout}
       "#include \"apache2gsoap/service.h\"\n"
       "#ifndef APACHE_SOAP_NO_CONTEXT_LAYOUT\n"
       "${linkage}__attribute__((visibility(\"default\"))) const SoapContextLayout apache_soap_context_layout =\n"
       "    SOAP_CONTEXT_LAYOUT_OF_THIS_BUILD;\n"
       "${linkage}__attribute__((visibility(\"default\"))) const SoapContextFields apache_soap_context_fields =\n"
       "    SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;\n"
       "/* gSOAP's own HTTP header parser in this library, as its soap_init sets it on a context of its own. */\n"
       "${linkage}__attribute__((visibility(\"default\"))) const void* apache_soap_gsoap_parsehdr(void)\n"
       "{\n"
       "    struct soap* soap = soap_new();\n"
       "    if (soap == ${null})\n"
       "        return ${null};\n"
       "    const void* parser = ${parser_cast};\n"
       "    soap_free(soap);\n"
       "    return parser;\n"
       "}\n"
       "#endif\n")
  target_sources(${S_NAME} PRIVATE ${layout})
  if(NOT S_NO_SERVICE_SUPPORT)
    if(S_LANGUAGE STREQUAL "C")
      target_sources(${S_NAME} PRIVATE ${GSOAP_SERVICE_SUPPORT_DIR}/ServiceSupportC.c)
    else()
      target_sources(${S_NAME} PRIVATE ${GSOAP_SERVICE_SUPPORT_DIR}/ServiceSupport.cpp
                                        ${GSOAP_SERVICE_SUPPORT_DIR}/ValidUtf8.cpp)
    endif()
    target_include_directories(${S_NAME} PRIVATE ${GSOAP_SERVICE_SUPPORT_DIR})
    _gsoap_context_settings(${S_NAME} "${S_CONTEXT_CLEAR_MODE}" "${S_CONTEXT_MODE}" "${S_CONTEXT_SETTINGS}"
                            settings_declarations settings)
    _gsoap_write_entry_points(${S_NAME} ${S_LANGUAGE} ${S_SERVICE_NAME} "${S_PLUGINS}" "${settings_declarations}"
                              "${settings}" entry_points)
    target_sources(${S_NAME} PRIVATE ${entry_points})
  endif()
  target_include_directories(${S_NAME} PRIVATE ${dir} ${GSOAP_SERVICE_INCLUDE_DIR})
  # Only apache_init_soap_interface, the layout, gSOAP's header parser, the plugin entry point and the
  # settings of main() leave the library (the standard library's templates would too).
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME}-gsoap/exports.map)
  file(WRITE ${exports} "{ global: apache_init_soap_interface; apache_soap_context_layout; apache_soap_context_fields;\n"
                        "  apache_soap_gsoap_parsehdr; apache_register_soap_plugins; apache_configure_soap_context; local: *; };\n")
  target_link_options(${S_NAME} PRIVATE -Wl,--version-script=${exports} -Wl,--no-undefined)
  set_property(TARGET ${S_NAME} APPEND PROPERTY LINK_DEPENDS ${exports})
  set_target_properties(${S_NAME} PROPERTIES PREFIX "" GSOAP_GENERATED_DIR ${dir}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  if(S_NO_WSDL)
    return()
  endif()
  set(wsdl_dir ${GSOAP_WSDL_DIR})
  add_custom_command(
    OUTPUT ${wsdl_dir}/${S_SERVICE_NAME}.wsdl
    COMMAND ${CMAKE_COMMAND} -E make_directory ${wsdl_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${dir}/${S_SERVICE_NAME}.wsdl ${wsdl_dir}/${S_SERVICE_NAME}.wsdl
    DEPENDS ${dir}/${S_SERVICE_NAME}.wsdl
    VERBATIM)
  add_custom_target(${S_NAME}_wsdl ALL DEPENDS ${wsdl_dir}/${S_SERVICE_NAME}.wsdl)
  add_dependencies(${S_NAME} ${S_NAME}_wsdl)
endfunction()

function(gsoap_client_program)
  cmake_parse_arguments(C "" "NAME;DEFINITION;SERVICE_NAME;LANGUAGE" "SOURCES;SOAPCPP2_FLAGS;PLUGINS" ${ARGN})
  if(NOT C_NAME OR NOT C_DEFINITION OR NOT C_SERVICE_NAME)
    message(FATAL_ERROR "gsoap_client_program needs NAME, DEFINITION and SERVICE_NAME")
  endif()
  _gsoap_language(gsoap_client_program ${C_NAME} C_LANGUAGE C_SOAPCPP2_FLAGS)
  _gsoap_generate(${C_NAME} ${C_DEFINITION} client ${C_SERVICE_NAME} "${C_SOAPCPP2_FLAGS}" generated dir)
  add_executable(${C_NAME} ${C_SOURCES} ${generated})
  set_target_properties(${C_NAME} PROPERTIES GSOAP_LANGUAGE ${C_LANGUAGE})
  _gsoap_add_runtime(${C_NAME} ${GSOAP_ID_HASH} ${GSOAP_PTR_HASH})
  _gsoap_add_plugins(${C_NAME} ${C_PLUGINS})
  target_include_directories(${C_NAME} PRIVATE ${dir})
endfunction()
