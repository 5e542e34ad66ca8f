# A layer without Qt: a file that includes one of its headers compiles with
# the layer's own include folders and definitions, and the same file with a
# widget header, or Qt Core's string, added does not.
#   cmake -DCXX=<compiler> -DLAYER=<name> -DHEADERS=<a|b> -DINCLUDES=<a|b>
#         -DDEFINES=<a|b> -DWORK=<folder> -P no_qt_check.cmake
string(REPLACE "|" ";" _headers "${HEADERS}")
string(REPLACE "|" ";" _includes "${INCLUDES}")
string(REPLACE "|" ";" _defines "${DEFINES}")
set(_flags -std=c++20 -fsyntax-only)
foreach(_dir IN LISTS _includes)
  list(APPEND _flags "-I${_dir}")
endforeach()
foreach(_def IN LISTS _defines)
  list(APPEND _flags "-D${_def}")
endforeach()

set(_text "")
foreach(_h IN LISTS _headers)
  string(APPEND _text "#include \"${_h}\"\n")
endforeach()
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/own.cpp "${_text}")
execute_process(COMMAND ${CXX} ${_flags} own.cpp WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${LAYER}: its own headers do not compile with its flags:\n${_err}")
endif()
foreach(_qt QWidget QString)
  file(WRITE ${WORK}/with_${_qt}.cpp "${_text}#include <${_qt}>\n")
  execute_process(COMMAND ${CXX} ${_flags} with_${_qt}.cpp WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "${LAYER} compiles a file that includes <${_qt}>: it sees Qt's headers")
  endif()
  if(NOT _err MATCHES "${_qt}")
    message(FATAL_ERROR "${LAYER}: the file with <${_qt}> failed, but not on that header:\n${_err}")
  endif()
  message(STATUS "${LAYER}: <${_qt}> is refused: ${_err}")
endforeach()
