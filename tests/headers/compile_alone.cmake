# Compiles every header under INCLUDE_DIR/tdd on its own with COMPILER, once
# per standard in STANDARDS, with FLAGS (both comma-separated), and fails
# naming each header and standard that did not compile cleanly.
#   cmake -DCOMPILER=clang++ -DINCLUDE_DIR=include -DSTANDARDS=17,20
#         -DFLAGS=-Wall,-Wextra,-pedantic,-Werror -DWORK_DIR=/tmp/h
#         -P compile_alone.cmake
foreach(var COMPILER INCLUDE_DIR STANDARDS FLAGS WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_alone.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "," ";" standards "${STANDARDS}")
string(REPLACE "," ";" flags "${FLAGS}")

file(GLOB headers ${INCLUDE_DIR}/tdd/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers under ${INCLUDE_DIR}/tdd")
endif()
file(MAKE_DIRECTORY ${WORK_DIR})

set(failed)
set(compiled 0)
foreach(standard ${standards})
  foreach(header ${headers})
    get_filename_component(name ${header} NAME_WE)
    set(source ${WORK_DIR}/${name}_cxx${standard}.cc)
    file(WRITE ${source} "#include \"tdd/${name}.h\"\n#include \"tdd/${name}.h\"\n")
    execute_process(
      COMMAND ${COMPILER} -std=c++${standard} ${flags} -I${INCLUDE_DIR} -fsyntax-only ${source}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result EQUAL 0)
      math(EXPR compiled "${compiled} + 1")
    else()
      list(APPEND failed "tdd/${name}.h under C++${standard}")
      message("${output}")
    endif()
  endforeach()
endforeach()

if(failed)
  list(JOIN failed "\n  " failures)
  message(FATAL_ERROR "headers that do not compile alone with ${COMPILER}:\n  ${failures}")
endif()
message(STATUS "${compiled} header compilations clean with ${COMPILER}")
