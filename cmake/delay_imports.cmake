# Windows looks for a DLL that a program imports at load time in the
# program's own folder first (often the operator's Downloads), unless the DLL
# is one of the system's known DLLs. bcrypt.dll, crypt32.dll and the other
# system DLLs named here are not, so a file of that name planted beside the
# agent would run inside it before main() could restrict the search. They are
# imported late instead, through delay-load import libraries made here with
# binutils' dlltool: Windows loads each at its first use, after main() has
# limited the search to System32 (SetDefaultDllDirectories).
#
# The delay-load libraries take the place of the ordinary import libraries
# for every link (their folder is searched first), so a -lcrypt32 from any
# dependency's link line resolves to them as well.
# The window (Qt) adds dwmapi, netapi32, uxtheme, version, winmm and
# wtsapi32, none of them known DLLs either.
set(OMBRIX_DELAY_DLLS bcrypt crypt32 secur32 iphlpapi userenv dwmapi netapi32 uxtheme version winmm wtsapi32)
set(_delay_dir ${CMAKE_BINARY_DIR}/delayimp)
file(MAKE_DIRECTORY ${_delay_dir})
find_program(OMBRIX_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
find_program(OMBRIX_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
foreach(dll ${OMBRIX_DELAY_DLLS})
  set(_import /usr/x86_64-w64-mingw32/lib/lib${dll}.a)
  set(_out ${_delay_dir}/lib${dll}.a)
  if(NOT EXISTS ${_import})
    message(FATAL_ERROR "no import library ${_import} to make a delay-load library from")
  endif()
  if(NOT EXISTS ${_out} OR ${_import} IS_NEWER_THAN ${_out})
    execute_process(COMMAND ${OMBRIX_NM} -g ${_import} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot list ${_import}")
    endif()
    string(REGEX MATCHALL "I __imp_[A-Za-z0-9_@?$]+" _imports "${_symbols}")
    list(TRANSFORM _imports REPLACE "^I __imp_" "")
    list(REMOVE_DUPLICATES _imports)
    list(JOIN _imports "\n" _exports)
    file(WRITE ${_delay_dir}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${_exports}\n")
    execute_process(COMMAND ${OMBRIX_DLLTOOL} --input-def ${_delay_dir}/${dll}.def --output-delaylib ${_out}
                            --dllname ${dll}.dll RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dlltool could not make the delay-load library for ${dll}.dll")
    endif()
  endif()
endforeach()
# Ahead of the compiler's own library folder.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -L${_delay_dir}")
# pkg-config's -l names are turned into full paths by find_library, which
# would name the ordinary import libraries: the answers are given beforehand
# for the dependencies found that way (the HTTP library, libcurl).
foreach(dll ${OMBRIX_DELAY_DLLS})
  foreach(prefix HTTPLIB PC_CURL)
    set(pkgcfg_lib_${prefix}_${dll} ${_delay_dir}/lib${dll}.a CACHE FILEPATH "delay-load import library" FORCE)
  endforeach()
endforeach()
# Qt's static packages find each system library of their link lines with
# find_library under one cache name per module and configuration; answered
# beforehand the same way.
foreach(dll ${OMBRIX_DELAY_DLLS})
  foreach(module Core Gui Widgets Svg Test Zlib AccessibilitySupport EventDispatcherSupport FontDatabaseSupport
                 ThemeSupport WindowsUIAutomationSupport DeviceDiscoverySupport EdidSupport FbSupport)
    foreach(config RELEASE DEBUG)
      set(_Qt5${module}_${config}_${dll}_PATH ${_delay_dir}/lib${dll}.a CACHE FILEPATH "delay-load import library" FORCE)
    endforeach()
  endforeach()
endforeach()
