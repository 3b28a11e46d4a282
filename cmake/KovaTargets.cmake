# kova_library(<target> [QT] [DEPS <libs>...])
# One static library per folder, made of every source file in it except main.cpp.
function(kova_library target)
  cmake_parse_arguments(ARG "QT" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(ARG_QT)
    target_link_libraries(${target} PUBLIC Qt5::Core Qt5::Network Qt5::Gui Qt5::Concurrent)
  endif()
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# kova_test(<target> SOURCES <files>... DEPS <libs>...)
# A GoogleTest program whose cases CTest discovers one by one.
function(kova_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kova_test_main GTest::gtest Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
      KOVA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      KOVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600
                       ENVIRONMENT "KOVA_MODEL_SOURCE_BASE=http://127.0.0.1:9")
endfunction()

# kova_tests(DEPS <libs>... [QT] [LOCKS <file stem>=<resource>...] [PROCESSORS <file stem>=<count>...])
# Every *_test.cpp in the calling folder becomes its own test program, so one
# folder's tests never wait on another file's compile errors. With QT the program's
# main creates a QCoreApplication first (tests/support/qt_test_main.cpp). LOCKS names the
# shared resource (smbd, Chromium, ...) each case of a file holds while it runs, so that
# CTest never runs two holders at once. PROCESSORS names the cores each case of a file keeps
# busy (a flood on threads of its own beside the server's), so that CTest starts fewer cases
# beside it.
function(kova_tests)
  cmake_parse_arguments(ARG "QT" "" "DEPS;EXTRA_SOURCES;LOCKS;PROCESSORS" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(file ${test_files})
    get_filename_component(stem ${file} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${file} ${ARG_EXTRA_SOURCES})
    if(ARG_QT)
      target_link_libraries(${target} PRIVATE kova_qt_test_main Qt5::Core Qt5::Network Qt5::Test)
    else()
      target_link_libraries(${target} PRIVATE kova_test_main)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE
        KOVA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        KOVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # No test reaches the internet: model downloads go to a closed loopback port unless a
    # test points them at a server of its own.
    # Cases that hold a lock run one after another: they start first (a high COST), so that
    # their chain runs beside the rest of the suite instead of after it.
    set(scheduling)
    foreach(entry ${ARG_LOCKS})
      if(entry MATCHES "^${stem}=(.+)$")
        list(APPEND scheduling RESOURCE_LOCK ${CMAKE_MATCH_1} COST 1000)
      endif()
    endforeach()
    foreach(entry ${ARG_PROCESSORS})
      if(entry MATCHES "^${stem}=(.+)$")
        list(APPEND scheduling PROCESSORS ${CMAKE_MATCH_1})
      endif()
    endforeach()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600
                         ENVIRONMENT "KOVA_MODEL_SOURCE_BASE=http://127.0.0.1:9" ${scheduling})
  endforeach()
endfunction()
