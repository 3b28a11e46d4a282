# Shared by the benchmarks that are built on their own from the photo library's sources.
# Include it after project(); photo_library_bench(<target> <source>) then builds <target>.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_AUTOMOC ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Concurrent Network)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The recognition sources include the ONNX Runtime header (scripts/onnxruntime.sh fetches it).
set(KOVA_ONNXRUNTIME_DIR "$ENV{HOME}/.cache/kova/onnxruntime-0.4.9" CACHE PATH "Unpacked ONNX Runtime package")
set(onnx_headers "${KOVA_ONNXRUNTIME_DIR}/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")
get_filename_component(repo ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(photo_library_bench target source)
  file(GLOB photos ${repo}/server/photos/*.cpp ${repo}/server/photos/*.h)
  add_executable(${target} ${source} ${photos}
    ${repo}/platform/system_drive.cpp ${repo}/common/paths.cpp ${repo}/common/logger.cpp
    ${repo}/common/atomic_file.cpp ${repo}/common/command_args.cpp)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_include_directories(${target} PRIVATE ${repo})
  target_include_directories(${target} SYSTEM PRIVATE ${onnx_headers})
  target_link_libraries(${target} PRIVATE Qt5::Core Qt5::Gui Qt5::Concurrent Qt5::Network PkgConfig::LIBHEIF
                        PkgConfig::LIBZIP ${CMAKE_DL_LIBS})
endfunction()
