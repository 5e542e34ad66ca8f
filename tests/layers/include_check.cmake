# Every project header a file of src/ includes is of its own layer or of one
# below it. The layers by path, as src/CMakeLists.txt builds them:
#   cmake -DSRC=<src folder> -P include_check.cmake
cmake_minimum_required(VERSION 3.25)
set(_layers
  "base:platform/exceptions\\.|platform/text\\.|platform/dialogs\\.|platform/server_certificate\\.h|platform/work\\.|platform/observers\\.h|platform/secret\\.h|platform/files/|platform/db/valuetext\\."
  "engine:platform/db/"
  "automation:platform/automation/"
  "interface:platform/qt_|platform/default_handler\\.|platform/screen\\."
  "widgets:platform/widgets/"
  "units:data_module/|name_lists/|query_window/"
  "app:app/")
# What each layer may include besides itself.
set(_below_base "")
set(_below_engine base)
set(_below_automation base)
set(_below_interface base)
set(_below_widgets base engine interface)
set(_below_units base engine automation interface widgets)
set(_below_app base engine automation interface widgets units)

# The layer of a path relative to src/, first match in the table order.
function(layer_of path out)
  foreach(_entry IN LISTS _layers)
    string(REGEX MATCH "^([a-z]+):(.*)$" _ "${_entry}")
    set(_name ${CMAKE_MATCH_1})
    if(path MATCHES "^(${CMAKE_MATCH_2})")
      set(${out} ${_name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
set(_faults "")
foreach(_file IN LISTS _files)
  layer_of(${_file} _own)
  if(NOT _own)
    string(APPEND _faults "\n  ${_file}: no layer owns it (add its path to tests/layers/include_check.cmake)")
    continue()
  endif()
  file(STRINGS ${SRC}/${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    if(NOT EXISTS ${SRC}/${_inc})
      continue()
    endif()
    layer_of(${_inc} _theirs)
    if(NOT _theirs STREQUAL _own AND NOT _theirs IN_LIST _below_${_own})
      string(APPEND _faults "\n  ${_file} (${_own}) includes ${_inc} (${_theirs})")
    endif()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "includes that point up or sideways:${_faults}")
endif()
list(LENGTH _files _n)
message(STATUS "${_n} files of src/ include only their own layer and those below it")
